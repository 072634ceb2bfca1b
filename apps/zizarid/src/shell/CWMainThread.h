#pragma once
/// The main-thread rule of the shell's services.

/// "This method should be called from the main thread." unless it is.
void CWAssertMainThread();
