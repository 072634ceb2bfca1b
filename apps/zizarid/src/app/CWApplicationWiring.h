#pragma once
/// What the running application gives its controller before launch: the board over the real
/// audio side, the tray's status item, the menus, and questions asked with message boxes.

class CWAppController;

void CWWireApplicationController(CWAppController &controller);
/// Frees the menus the wiring made (after the event loop has ended).
void CWUnwireApplicationController(CWAppController &controller);
