/*
 * Prepares a folder with a mosquitto configuration and runs the broker as a child process on
 * loopback ports. Start settles the ports, writes the users and access rules in one of two forms
 * (password and ACL files, or the dynamic security plugin's JSON) and hands over to Launch, which
 * starts the child and polls until its ports accept connections. The options are kept in the
 * object, so Restart can launch again from the files on disk without rewriting them. Stop and Kill
 * both drop the child, after which either may be called again without effect.
 */
#include "sim/platform/mosquitto_process.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <array>
#include <fstream>
#include <thread>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/core/testing/child_process.h"

namespace yv::platsim {

namespace {

// Probes by making a real connection and closing it at once, so each successful probe also reaches
// the broker as a client that sends nothing.
bool Accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

std::string Base64(const unsigned char* data, size_t size) {
  // Base64 needs 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a terminating NUL,
  // hence the extra byte. A 12-byte salt gives 16 characters and a 64-byte hash gives 88; the
  // resize then cuts the NUL off.
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

// A JSON string literal of a test's own user name or hash (quotes and backslashes escaped).
std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The dynamic security plugin's file: each user with its salted PBKDF2-SHA512 password hash (the plugin's
// own form), every access allowed by default, and a role refusing every subscription for `denied`.
bool DynsecFile(const MosquittoOptions& options, std::string* json) {
  // The count goes into the hash and into the JSON below. Both must be the same, or the broker
  // derives another hash and refuses the login.
  constexpr int kIterations = 101;
  std::string clients;
  for (const auto& [user, password] : options.users) {
    std::array<unsigned char, 12> salt{};
    std::array<unsigned char, 64> hash{};
    // Both OpenSSL functions return 1 on success. Each user gets a fresh salt, so equal passwords
    // still give different hashes.
    if (RAND_bytes(salt.data(), static_cast<int>(salt.size())) != 1 ||
        PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt.data(),
                          static_cast<int>(salt.size()), kIterations, EVP_sha512(), static_cast<int>(hash.size()),
                          hash.data()) != 1) {
      return false;
    }
    const bool denied =
        std::find(options.subscribe_denied.begin(), options.subscribe_denied.end(), user) != options.subscribe_denied.end();
    // The separator goes before every entry but the first, as JSON allows no trailing comma.
    if (!clients.empty()) clients += ",";
    clients += "{\"username\":" + JsonText(user) + ",\"password\":" + JsonText(Base64(hash.data(), hash.size())) +
               ",\"salt\":" + JsonText(Base64(salt.data(), salt.size())) +
               ",\"iterations\":" + std::to_string(kIterations) + ",\"roles\":[" +
               (denied ? "{\"rolename\":\"no-subscribe\"}" : "") + "]}";
  }
  *json = "{\"defaultACLAccess\":{\"publishClientSend\":true,\"publishClientReceive\":true,\"subscribe\":true,"
          "\"unsubscribe\":true},\"clients\":[" + clients +
          "],\"groups\":[],\"roles\":[{\"rolename\":\"no-subscribe\",\"acls\":[{\"acltype\":\"subscribePattern\","
          "\"topic\":\"#\",\"priority\":0,\"allow\":false}]}]}";
  return true;
}

// The dynamic security plugin of the installed mosquitto.
std::string DynsecPlugin() {
  // The folder depends on the machine's architecture, so the first readable candidate wins. An
  // empty result makes Start fail when the plugin is needed.
  for (const char* path : {"/usr/lib/x86_64-linux-gnu/mosquitto_dynamic_security.so",
                           "/usr/lib/aarch64-linux-gnu/mosquitto_dynamic_security.so",
                           "/usr/lib/mosquitto_dynamic_security.so"}) {
    if (::access(path, R_OK) == 0) return path;
  }
  return "";
}

}  // namespace

int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, which makes the kernel choose a free one at bind; getsockname then
  // reads it back. Closing the socket releases the port for the broker. A result of 0 means
  // failure.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  return port;
}

// Defined here and not in the header, because destroying the unique_ptr needs the complete
// ChildProcess type.
MosquittoProcess::MosquittoProcess() = default;

MosquittoProcess::~MosquittoProcess() { Stop(); }

bool MosquittoProcess::Start(const MosquittoOptions& options, std::string* error) {
  // The chosen ports are stored in this copy, which is how they stay the same across Restart and
  // show up in url() and tls_url().
  options_ = options;
  if (options_.port == 0) options_.port = FreeLoopbackPort();
  const bool tls = !options_.cert_file.empty();
  if (tls && options_.tls_port == 0) options_.tls_port = FreeLoopbackPort();
  const std::string& dir = options_.dir;
  // One denied user is enough to switch the whole broker to the plugin; the password and ACL files
  // are then left out of its configuration.
  const bool dynsec = !options_.subscribe_denied.empty();
  std::string passwords;
  for (const auto& [user, password] : options_.users) {
    if (dynsec) break;  // the plugin's file holds the users
    // mosquitto_passwd -b takes the password on its command line: acceptable for a test broker's
    // throw-away users, run by argument vector in the test's own folder.
    std::vector<std::string> argv{"mosquitto_passwd"};
    // The -c option creates the file and empties an existing one, so only the first user may have
    // it. For users "a" and "b", "a" runs with -c and "b" is added without it; `passwords` merely
    // records that a user has been handled.
    if (passwords.empty()) argv.push_back("-c");
    argv.insert(argv.end(), {"-b", dir + "/passwd", user, password});
    auto p = testing::ChildProcess::Start(argv, {.merge_stderr = true});
    passwords += user;
    if (!p || p->Wait(std::chrono::seconds(20)) != 0) {
      if (error) *error = "mosquitto_passwd failed for " + user;
      return false;
    }
  }
  // Per user, not one "pattern" line: mosquitto refuses every pattern ACL to a client id holding "#" or "+",
  // and a remote channel's client id holds "#".
  std::string acl = options_.acl;
  if (acl.empty()) {
    for (const auto& [user, password] : options_.users) acl += "user " + user + "\ntopic readwrite #\n";
  }
  // With per_listener_settings off, the login and access rules below hold for the plain and the
  // TLS listener alike. With persistence off, retained messages and sessions do not survive a
  // Restart.
  std::string conf = "per_listener_settings false\nallow_anonymous false\npersistence false\n";
  // Started as root, mosquitto would switch to its own user, which cannot read the test's private folder.
  if (const passwd* me = ::getpwuid(::geteuid()); me != nullptr) conf += std::string("user ") + me->pw_name + "\n";
  if (dynsec) {
    std::string json;
    const std::string plugin = DynsecPlugin();
    if (plugin.empty() || !DynsecFile(options_, &json) || !WriteFile(dir + "/dynsec.json", json)) {
      if (error) *error = "cannot set up mosquitto's dynamic security plugin";
      return false;
    }
    conf += "plugin " + plugin + "\nplugin_opt_config_file " + dir + "/dynsec.json\n";
  } else {
    conf += "password_file " + dir + "/passwd\nacl_file " + dir + "/acl\n";
  }
  // Launch reads this log back to explain a broker that did not come up.
  conf += "log_dest file " + dir + "/mosquitto.log\nlog_type all\n";
  conf += "listener " + std::to_string(options_.port) + " 127.0.0.1\n";
  // The certificate lines apply to the listener named last, so they must follow the TLS listener;
  // placed earlier they would turn the plain port into a TLS one.
  if (tls) {
    conf += "listener " + std::to_string(options_.tls_port) + " 127.0.0.1\n";
    conf += "cafile " + options_.ca_file + "\ncertfile " + options_.cert_file + "\nkeyfile " + options_.key_file + "\n";
  }
  if (!WriteFile(dir + "/acl", acl) || !WriteFile(dir + "/mosquitto.conf", conf)) {
    if (error) *error = "cannot write the mosquitto files in " + dir;
    return false;
  }
  return Launch(error);
}

// Needs the configuration file and ports that Start settled. When the wait runs out, the child is
// kept, so Stop, Kill or the destructor can still end it.
bool MosquittoProcess::Launch(std::string* error) {
  std::string why;
  child_ = testing::ChildProcess::Start({"mosquitto", "-c", options_.dir + "/mosquitto.conf"}, {.merge_stderr = true},
                                        &why);
  if (!child_) {
    if (error) *error = "mosquitto: " + why;
    return false;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    // A tls_port of 0 means there is no second listener to wait for. Otherwise both must accept,
    // or a test could connect before TLS is ready.
    if (Accepts(options_.port) && (options_.tls_port == 0 || Accepts(options_.tls_port))) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (error) {
    std::ifstream log(log_file());
    // Only the first 2000 characters of the log go into the error message.
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    *error = "mosquitto did not listen on " + std::to_string(options_.port) + ": " + text.substr(0, 2000);
  }
  return false;
}

// Returns -1 when there is no child, which includes a second call. The child gets 10 seconds to
// end.
int MosquittoProcess::Stop() {
  if (!child_) return -1;
  const int status = child_->Stop(std::chrono::seconds(10));
  child_.reset();
  return status;
}

void MosquittoProcess::Kill() {
  if (!child_) return;
  child_->Signal(SIGKILL);
  // Waiting after the signal collects the ended process before the handle is dropped, so a
  // following Restart does not compete with it for the ports.
  child_->Wait(std::chrono::seconds(10));
  child_.reset();
}

bool MosquittoProcess::Restart(std::string* error) {
  // Does nothing after a Kill, so Restart serves both a running and a vanished broker.
  Stop();
  return Launch(error);
}

}  // namespace yv::platsim
