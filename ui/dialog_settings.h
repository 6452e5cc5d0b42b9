// What the control dialog keeps between runs: the address of the receiver
// that the last successful Start mirrored to, so that the next run opens
// with it in the address field; whether the X11 picture shows the mouse
// pointer (key pointer, true unless set to false by hand); whether every
// update stays exact (key lossless, false unless set to true by hand); and
// whether browsers may watch (key letBrowsersWatch, the dialog's check box).
//
// The values live in an INI file in the user's configuration folder,
// $XDG_CONFIG_HOME/vlmirror/vlmirror.conf (by default
// ~/.config/vlmirror/vlmirror.conf), under the keys receiverAddress,
// pointer, lossless and letBrowsersWatch.
// Removing the file forgets it.
#pragma once

#include <string>

#include <QString>

// One field of a dotted IPv4 address: 0 to 255 without leading zeros.
extern const char* const DIALOG_OCTET_PATTERN;

// The settings file's path from the values of $XDG_CONFIG_HOME and $HOME
// (either may be null).  A configuration folder that is not absolute is
// ignored, as the base directory rules ask.  Returns "" when neither gives a
// folder.
std::string dialog_settingsPath(const char* configHome, const char* home);

// 1 when text is a whole dotted IPv4 address (four fields).
int dialog_isDottedAddress(const QString& text);

// The remembered receiver address from the environment's settings file, or
// "" when there is none, the stored value is not a dotted IPv4 address, or
// the file or its folder is another user's link (named once in the log).
QString dialog_rememberedAddress();

// Stores address as the remembered receiver address, creating the folder
// when it is missing (a folder open to others is named once in the log).
// A settings file that is a link of the user's own is written through, as
// Qt does, with one line naming where the value went; a link of another
// user at the file or at its folder is not followed (one line says so).  Success is what the file holds
// afterwards, read back from the disk, whatever Qt reported.  Returns 1, or
// 0 after a diagnostic line.
int dialog_rememberAddress(const char* address);

// Whether "Let browsers watch" is ticked (key letBrowsersWatch, false
// unless stored), and storing it as the user ticks or clears it; the store
// follows the rules of dialog_rememberAddress.
int dialog_rememberedBrowsers();
int dialog_rememberBrowsers(int letWatch);

// 0 when the settings file says pointer=false (the X11 picture is then made
// without the pointer), else 1.
int dialog_rememberedPointer();

// 1 when the settings file says lossless=true (every update exact, also
// where the link is too slow for the areas in motion), else 0.
int dialog_rememberedLossless();
