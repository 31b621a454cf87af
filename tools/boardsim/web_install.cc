/*
 * Installs the built web files into the board's customer directory by copying with std::filesystem
 * and reports the outcome as console text instead of throwing. Each filesystem call uses the
 * error_code overload, and the copy steps stop at the first failure reported.
 */
#include "tools/boardsim/web_install.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace boardsim {

std::string InstallWebFiles(const std::string& boardDir, const std::string& buildDir) {
  const fs::path from = fs::path(buildDir) / "tools/webcgi";
  // Without the built CGI program nothing is touched, not even the directories.
  if (!fs::exists(from / "webcgi")) return "web pages not installed: " + (from / "webcgi").string() + " not built";
  std::error_code ec;
  const fs::path customer = fs::path(boardDir) / "customer";
  // Errors from creating directories are not reported here; a copy into a missing directory fails
  // below and is reported there.
  fs::create_directories(customer / "cgi-bin", ec);
  fs::create_directories(customer / "config", ec);
  // A copy, not a link: the CGI program finds the board root from its own path.
  fs::copy_file(from / "webcgi", customer / "cgi-bin" / "api", fs::copy_options::overwrite_existing, ec);
  if (ec) return "web pages not installed: " + ec.message();
  // replace sets the mode to exactly 0750: the owner can do everything, the group can read and
  // run, and others get nothing.
  fs::permissions(customer / "cgi-bin" / "api", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec,
                  fs::perm_options::replace, ec);
  const auto opts = fs::copy_options::recursive | fs::copy_options::overwrite_existing;
  // With recursive, the contents of conf land inside config and existing files are overwritten.
  fs::copy(from / "conf", customer / "config", opts, ec);
  if (ec) return "web server include files not installed: " + ec.message();
  // The contents of www are merged straight into customer, next to cgi-bin and config.
  fs::copy(from / "www", customer, opts, ec);
  if (ec) return "web pages not installed: " + ec.message();
  return "web pages and /cgi-bin/api installed";
}

}  // namespace boardsim
