// Where the program keeps its per-user files, after the XDG base directory
// rules: the folder named by an XDG variable when it is absolute, else a
// default under $HOME, then a "vlmirror" folder of its own.
//
// These files are often written by root (a run with sudo, the tests), in
// folders another user may have planted entries in, so they are written
// without ever following a link: a new file of a unique name next to the
// target, then a rename over it.  A link at the "vlmirror" folder (or at a
// file that is written through one, the settings) is followed only when the
// user this program runs as owns the link itself: a link of one's own, kept
// with other dotfiles, works; one planted by another user is refused.
#pragma once

#include <string>

// xdgValue: the variable's value (may be null); homeFallback: the folder
// under $HOME used instead (".local/state", ".config").  Returns
// "<base>/vlmirror/<file>", or "" when neither gives a folder.
std::string vl_userFilePath(const char* xdgValue, const char* home, const char* homeFallback,
                            const char* file);

// When the folder that holds path (the "vlmirror" folder), or path itself
// when fileToo, is a symbolic link that another user owns (its own owner,
// from lstat, is not the effective user), returns one line's text without
// a line end: "<link> is a link of another user (uid N), not followed".
// Returns "" when there is no such link.
std::string vl_foreignLinkFor(const std::string& path, int fileToo);

// Makes every missing folder above path, private to the user (mode 0700).
// Returns "" when they all exist now, else "<folder>: <error text>".
std::string vl_makeFoldersFor(const std::string& path);

// When the folder that holds path exists and is open to other users (any
// group or other permission bit), logs one line naming it, once per folder
// in a run.  The folder is left as it is: its owner chose it.
void vl_noteOpenFolderOf(const std::string& path);

// Reads at most maxBytes of path into *text, only when path is a plain file
// (not a link, a pipe, a device or a folder: they are not this program's
// and may block or lead elsewhere).  Returns 1, or 0 (errno set; *text
// empty) otherwise.  A folder that is another user's link
// (vl_foreignLinkFor) is not read through: one line in the log says so,
// and errno is EPERM.
int vl_readUserFile(const std::string& path, size_t maxBytes, std::string* text);

// Makes path hold exactly text, readable and writable by the user alone
// (mode 0600): text goes into a new file of a unique name in the same folder
// (created exclusively, so no existing name or link is ever opened), is
// flushed to the disk, and the file is then renamed over path.  A link at
// path is replaced, not followed; a folder at path is left alone and is an
// error.  Makes the missing folders first (vl_makeFoldersFor) and notes an
// open folder (vl_noteOpenFolderOf).  Returns "" when written, else
// "<path>: <error text>", or the text of vl_foreignLinkFor when the folder
// is another user's link (nothing is changed then).
std::string vl_writeUserFile(const std::string& path, const std::string& text);
