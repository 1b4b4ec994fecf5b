/*
 * Turns Windows error codes into message text, falling back to the number when the system has
 * none.
 */
#include "host/platform/windows_error.h"

#include <windows.h>

namespace host {

QString lastErrorText()
{
    return errorText(GetLastError());
}

QString errorText(unsigned long code)
{
    wchar_t *text = nullptr;
    // With ALLOCATE_BUFFER the system stores its own buffer's address in text, to be released with
    // LocalFree.
    const DWORD n = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
    QString message;
    if (n > 0 && text)
        message = QString::fromUtf16(reinterpret_cast<const ushort *>(text), int(n)).trimmed();
    if (text)
        LocalFree(text);
    // Trimming came first, since the line break follows the period.
    while (message.endsWith(QLatin1Char('.')))
        message.chop(1);
    if (message.isEmpty())
        message = QString::fromLatin1("error %1").arg(code);
    return message;
}

} // namespace host
