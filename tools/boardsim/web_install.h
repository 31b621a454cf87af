// The web part of the board's firmware: the pages, the CGI program and lighttpd's include
// files, installed into the board's /customer at each start (as a firmware image carries them).
#pragma once

#include <string>

namespace boardsim {

// Copies <buildDir>/tools/webcgi/{webcgi,www/,conf/} into the board directory: pages into
// customer/, the CGI program as customer/cgi-bin/api, the include files into
// customer/config/. Returns a text for the console: what was installed, or why nothing was.
std::string InstallWebFiles(const std::string& boardDir, const std::string& buildDir);

}  // namespace boardsim
