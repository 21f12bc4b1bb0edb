#pragma once

// The desktop's stand-in for a phone's share sheet. A text goes to the
// clipboard (with the toast "Copied to clipboard"); a file is shown selected
// in the system file manager, or its folder is opened where the file manager
// cannot select items. Nothing here waits: every step returns at once and
// failures are silent.

#include <QString>

#include <functional>

class ShareService
{
public:
    enum class Kind {
        Text,
        File
    };

    // Puts `text` on the system clipboard and shows "Copied to clipboard".
    static void shareText(const QString &text);
    // Shows the file selected in the file manager (org.freedesktop.FileManager1
    // ShowItems on the session bus), else opens the folder that holds it.
    static void shareFile(const QString &path);

    // Test control: route both operations to `handler` (nothing reaches the
    // clipboard, the bus or the file manager); an empty function restores
    // the desktop.
    static void setHandlerForTest(std::function<void(Kind, const QString &)> handler);
    // Test control: whether shareFile may ask the session bus's file manager
    // first (true by default); false goes straight to the folder opener.
    static void setFileManagerBusForTest(bool use);

private:
    static void openContainingFolder(const QString &path);
};
