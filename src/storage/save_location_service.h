#pragma once

// Where received files and copies of sent files go: a files folder and a
// media folder, each a user setting with a desktop default.
//
//   Windows: USERPROFILE\Downloads and USERPROFILE\Pictures.
//   Elsewhere: the desktop's own download and pictures folders.
//   No such folder: the downloads folder, else the app's documents folder.

#include <QString>

class SaveLocationService
{
public:
    static inline const QString filesPathKey = QStringLiteral("save_files_path");
    static inline const QString mediaPathKey = QStringLiteral("save_media_path");

    static QString getFilesPath();
    static QString getMediaPath();
    static void setFilesPath(const QString &path);
    static void setMediaPath(const QString &path);

    // jpg jpeg png gif mp4 mov avi heic webp (the text after the last ".",
    // any case; a name without "." is compared whole).
    static bool isMedia(const QString &fileName);
    // The media folder for media, else the files folder.
    static QString getPathForFile(const QString &fileName);
    // Every folder that has been a save folder (the current ones included):
    // files this app wrote stay its own after the user picks another folder.
    static inline const QString usedFoldersKey = QStringLiteral("save_folders_used");
    static QStringList usedFolders();

    // A name from a peer reduced to its last path component (after the last
    // "/" or "\"), with hidden characters dropped; "", "." and ".." become
    // "received_file". It is the name the receiver saves, records and shows.
    static QString cleanReceivedName(const QString &name);
    // Characters that draw nothing yet change what a text shows: control
    // characters (Cc), format characters (Cf: bidirectional overrides,
    // isolates and marks, zero-width characters, tags) and line and
    // paragraph separators (Zl, Zp). "invoice\u202Efdp.exe" would show as
    // "invoiceexe.pdf".
    static bool isHiddenCharacter(char32_t c);
    // `text` without its hidden characters (judged by code point; an
    // unpaired surrogate stays).
    static QString withoutHiddenCharacters(const QString &text);
    // folder + "/" + name when nothing exists there, else the name with
    // "_{ms}" before its extension (a leading "." starts no extension), and
    // a further counter should that be taken too. Never an existing path.
    static QString uniqueTargetPath(const QString &folder, const QString &name);

    static QString _defaultFilesPath();
    static QString _defaultMediaPath();
};
