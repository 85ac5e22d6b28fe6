/*
 * Finds the configuration file, reads it whole, and hands the text to the parser and then the
 * binder. LoadConfig searches the home folder and then the working folder unless a file is named.
 * Trouble with the file is stored in the result instead of returned, so the database defaults are
 * still applied and the caller gets a usable record. Environment values come through the lookup
 * passed in, which lets tests supply their own.
 */
#include "app/conf/config_loader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "platform/core/util/text.h"

namespace yv::conf {
namespace {

namespace fs = std::filesystem;

// Configuration files are small; anything larger is refused before it is read.
constexpr off_t kMaxConfigBytes = 16 << 20;

// Lowers the first letter so the system text reads on after a colon, as in "open x: no such file
// or directory". The cast to unsigned char is needed because tolower is undefined for negative
// char values.
std::string Reason(int err) {
  std::string reason = std::strerror(err);
  if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  return reason;
}

// An unset variable, an empty one and a missing lookup all give an empty string, so callers need a
// single emptiness test.
std::string Env(const EnvLookup& env, const std::string& name) {
  if (!env) return {};
  return env(name).value_or(std::string());
}

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Status::IoError("open " + path + ": " + Reason(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return Status::IoError("stat " + path + ": " + Reason(err));
  }
  // Opening a directory for reading succeeds on POSIX systems, so it has to be caught here.
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Status::IoError("read " + path + ": is a directory");
  }
  if (st.st_size > kMaxConfigBytes) {
    ::close(fd);
    return Status::IoError("read " + path + ": file too large");
  }
  std::string text;
  char buf[8192];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A signal interrupted the call before any data arrived, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Status::IoError("read " + path + ": " + Reason(err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    // The size from fstat can be out of date or zero, as for a pipe or a growing file, so the
    // limit is enforced again on what was actually read.
    if (text.size() > static_cast<size_t>(kMaxConfigBytes)) {
      ::close(fd);
      return Status::IoError("read " + path + ": file too large");
    }
  }
  ::close(fd);
  return text;
}

// The error_code overload makes a missing or unreachable path count as false instead of throwing.
bool IsRegularFile(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string Extension(const std::string& path) {
  const std::string ext = fs::path(path).extension().string();
  // extension() includes the dot, so "a.ini" gives "ini"; a name without a dot gives an empty
  // string.
  return ext.empty() ? std::string() : ext.substr(1);
}

}  // namespace

const std::vector<std::string>& ConfigExtensions() {
  static const std::vector<std::string> kExtensions = {"json",       "toml",  "yaml", "yml",
                                                       "properties", "props", "prop", "hcl"};
  return kExtensions;
}

Result<std::string> HomeFolder(const EnvLookup& env) {
  if (std::string home = Env(env, "HOME"); !home.empty()) return home;
  if (std::string profile = Env(env, "USERPROFILE"); !profile.empty()) return profile;
  const std::string drive = Env(env, "HOMEDRIVE"), path = Env(env, "HOMEPATH");
  if (!drive.empty() && !path.empty()) return drive + path;
  return Status::NotFound("HOMEDRIVE, HOMEPATH, or USERPROFILE are blank");
}

std::string DefaultDbSource(const EnvLookup& env) {
  fs::path base;
  if (std::string appdata = Env(env, "APPDATA"); !appdata.empty()) {
    base = appdata;
  } else if (std::string xdg = Env(env, "XDG_DATA_HOME"); !xdg.empty()) {
    base = xdg;
  } else if (std::string home = Env(env, "HOME"); !home.empty()) {
    base = fs::path(home) / ".local" / "share";
  }
  return (base / "Brennick3" / "data" / "yv3data.lib").string();
}

void ApplyDatabaseDefaults(const EnvLookup& env, DatabaseConf* database) {
  if (!database->DbDriver.empty()) return;
  database->DbDriver = "sqlite3";
  if (database->DbSource.empty()) database->DbSource = DefaultDbSource(env);
}

Result<LoadedConfig> LoadConfig(const LoadOptions& options) {
  LoadedConfig loaded;
  std::string file = options.config_file;
  if (file.empty()) {
    auto home = HomeFolder(options.env);
    if (!home.ok()) return home.status();
    std::error_code ec;
    const fs::path cwd = options.working_dir.empty() ? fs::current_path(ec) : options.working_dir;
    std::vector<fs::path> folders;
    for (const fs::path& folder : {fs::path(*home), cwd}) {
      const fs::path abs = fs::absolute(folder, ec).lexically_normal();
      // A normalized "/work/" keeps its trailing slash and would not equal "/work", so the slash
      // is stripped before comparing. The length test keeps the root folder "/" intact.
      std::string text = abs.string();
      while (text.size() > 1 && text.back() == '/') text.pop_back();
      const fs::path cleaned(text);
      if (std::find(folders.begin(), folders.end(), cleaned) == folders.end()) folders.push_back(cleaned);
    }
    // The folder is the outer loop, so a .yvserv.hcl in the home folder wins over a .yvserv.json
    // in the working folder.
    for (const fs::path& folder : folders) {
      for (const std::string& ext : ConfigExtensions()) {
        const fs::path candidate = folder / (std::string(kConfigName) + "." + ext);
        if (IsRegularFile(candidate)) {
          file = candidate.string();
          break;
        }
      }
      // The break above leaves the extension loop alone; this one ends the folder search.
      if (!file.empty()) break;
    }
    if (file.empty()) {
      std::string list = "[";
      for (size_t i = 0; i < folders.size(); ++i) list += (i > 0 ? " " : "") + folders[i].string();
      list += "]";
      loaded.error = Status::NotFound("Config File " + Quote(kConfigName) + " Not Found in " + Quote(list));
    }
  }

  if (!file.empty()) {
    const std::string ext = Extension(file);
    const std::optional<ConfigFormat> format = FormatForExtension(ext);
    if (!format) {
      loaded.error = Status::InvalidArgument("Unsupported Config Type " + Quote(ext));
    } else if (auto text = ReadWholeFile(file); !text.ok()) {
      loaded.error = text.status();
    } else if (auto root = ParseConfigText(*format, *text); !root.ok()) {
      loaded.error = Status::InvalidArgument("While parsing config: " + root.status().message());
    } else {
      // Set before binding, so a file that parsed but holds a wrongly typed value is still named
      // in the result.
      loaded.path = file;
      loaded.error = BindConfig(*root, options.env, &loaded.config, &loaded.warnings);
      if (loaded.error.ok()) {
        // Values are checked after a successful bind, since a failed one leaves the record
        // unfilled. Appending keeps the name warnings first.
        std::vector<ConfigWarning> values = ValueWarnings(loaded.config);
        loaded.warnings.insert(loaded.warnings.end(), std::make_move_iterator(values.begin()),
                               std::make_move_iterator(values.end()));
      }
    }
  }
  // Runs after a failed load as well, so the driver is filled in even without a file.
  ApplyDatabaseDefaults(options.env, &loaded.config.Database);
  return loaded;
}

}  // namespace yv::conf
