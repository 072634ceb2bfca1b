/*
 * Fills in a prompt request so that the text, field label and remember option all follow from the
 * kind. Providers then only display what the request holds, and the service later reads
 * offersRemember to decide whether a remember choice counts.
 */
#include "shell/SVPasswordPromptProvider.h"

#include <QCoreApplication>

SVPasswordPromptProvider::~SVPasswordPromptProvider() = default;

SVPasswordPromptRequest SVPasswordPromptRequest::make(std::uint64_t identifier, SVPasswordPromptKind kind,
                                                      const QString &speakerName)
{
    SVPasswordPromptRequest request;
    request.identifier = identifier;
    request.kind = kind;
    request.speakerName = speakerName;
    if (kind == SVPasswordPromptKind::Password) {
        // The name is inserted after translation, so the lookup uses the fixed text and a
        // translation can place %1 where its grammar needs it.
        request.title = QCoreApplication::translate("SVPasswordWindowController",
                                                    "The remote speaker \"%1\" requires a password.")
                            .arg(speakerName);
        request.fieldLabel = QCoreApplication::translate("SVPasswordWindowController", "Password:");
        request.offersRemember = true;
    } else {
        request.title = QCoreApplication::translate("SVPasswordWindowController",
                                                    "Enter the on-screen code shown by \"%1\".")
                            .arg(speakerName);
        request.fieldLabel = QCoreApplication::translate("SVPasswordWindowController", "Passcode:");
        request.offersRemember = false;
    }
    return request;
}
