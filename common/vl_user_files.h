// Where the program keeps its per-user files, after the XDG base directory
// rules: the folder named by an XDG variable when it is absolute, else a
// default under $HOME, then a "vlmirror" folder of its own.
#pragma once

#include <string>

// xdgValue: the variable's value (may be null); homeFallback: the folder
// under $HOME used instead (".local/state", ".config").  Returns
// "<base>/vlmirror/<file>", or "" when neither gives a folder.
std::string vl_userFilePath(const char* xdgValue, const char* home, const char* homeFallback,
                            const char* file);

// Makes every missing folder above path, private to the user (mode 0700).
// Returns "" when they all exist now, else "<folder>: <error text>".
std::string vl_makeFoldersFor(const std::string& path);
