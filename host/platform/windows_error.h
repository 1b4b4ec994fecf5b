// The text Windows gives for an error code, for messages.
#ifndef BRENLOW_HOST_WINDOWS_ERROR_H
#define BRENLOW_HOST_WINDOWS_ERROR_H

#include <QtCore/QString>

namespace host {

// GetLastError()'s text, without the trailing period and line break.
QString lastErrorText();
QString errorText(unsigned long code);

} // namespace host

#endif
