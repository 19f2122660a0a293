#pragma once

#include <QString>

// Removes whatever is at path. A symbolic link (on Windows also a junction) is removed as a link,
// never through it: emptying what it points at could reach a folder outside the data folder, such as
// a player's client kept on another drive. A folder is removed with its contents, where links inside
// are again removed as links. True when nothing is left at path. Any thread.
bool removeNotFollowingLinks(const QString &path);
