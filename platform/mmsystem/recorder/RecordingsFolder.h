// SPDX-License-Identifier: GPL-3.0-or-later
#pragma once
// The recordings folder and the files in it that have no name yet.
//
// The folder is a path: the current folder's when the program started,
// found again by that path at each record and save, so that a folder
// deleted and made again (a cleaned-up folder, a remounted disk) is used
// again. A recording goes into a file without a name that is linked under
// its name only when it is complete, and never over a name that exists.
#include <string>

namespace zv::recordings {

// False when nothing is at the folder's path. On success the current
// folder is the recordings folder, so that the program's relative file
// names mean it.
bool FindFolder();
// The folder's path, for messages.
std::string FolderPath();

// A file in folder that has no name until it is linked. Where the file
// system cannot make one, a hidden, locked file stands in: *hidden gets
// its path. -1 with errno set when the folder takes no file.
int CreateUnnamed(const std::string& folder, std::string* hidden);
// Gives the file its name; never replaces one that exists. A stand-in's
// path is taken from dir. False with errno set.
bool LinkAs(int fd, int dir, const std::string& hidden, const std::string& name);
// The folder part of a file name ("." for a bare name).
std::string FolderOf(const std::string& path);

}  // namespace zv::recordings
