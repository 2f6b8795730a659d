// SPDX-License-Identifier: MIT
// The secret that Kannel's callbacks to the daemon must carry: made once, kept in the settings
// folder as `callback-token`, readable by its owner only.
#pragma once

#include <QString>

namespace pelnax {

// The token file's name inside the settings folder.
inline constexpr char kCallbackTokenFileName[] = "callback-token";

// The token in `configDir`, made (with the folder, if needed) when there is none yet. The file is
// created complete and with mode 0600 before anyone can see it; an existing one must be a
// regular file of this user that nobody else can read. Throws SettingsError saying what is wrong.
QString ensureCallbackToken(const QString& configDir);

// The contents of a file that holds a secret, such as the Kannel password: a regular file (no
// symbolic link followed) of this user that nobody else can read or write, of at most
// `maxBytes`. Throws SettingsError naming `setting` and saying what is wrong.
QByteArray readPrivateFile(const QString& path, qsizetype maxBytes, const QString& setting);

}  // namespace pelnax
