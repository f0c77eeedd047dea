// The benchmarks' client side: one loopback connection that sends a request
// frame and reads its reply frame, and JSON string quoting for requests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kyrel_frame.h"

namespace bench {

// JSON string literal of s (quotes included); enough for bench statements.
inline std::string jstr(const std::string& s) {
    std::string o = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') o += '\\';
        o += c;
    }
    return o + "\"";
}

// A socket connected to 127.0.0.1:port with TCP_NODELAY, or -1; from the
// loopback address source (such as "127.0.0.2") when one is given.
inline int connect_loopback(int port, const char* source = nullptr) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (source) {
        sockaddr_in src{};
        src.sin_family = AF_INET;
        if (inet_pton(AF_INET, source, &src.sin_addr) != 1 ||
            ::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
            ::close(fd);
            return -1;
        }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// True when a reply says "ok":true.
inline bool reply_ok(const std::string& r) { return r.find("\"ok\":true") != std::string::npos; }

// The integer value of the first member "key" in reply, or false when there
// is none (reports and write counts are flat members, so the first is it).
inline bool reply_int(const std::string& reply, const char* key, int64_t* out) {
    const std::string k = std::string("\"") + key + "\":";
    size_t p = reply.find(k);
    if (p == std::string::npos) return false;
    const char* s = reply.c_str() + p + k.size();
    char* end = nullptr;
    long long v = std::strtoll(s, &end, 10);
    if (end == s) return false;
    *out = v;
    return true;
}

class Conn {
  public:
    Conn() = default;
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;
    ~Conn() {
        if (fd_ >= 0) ::close(fd_);
    }
    bool open(int port) { return (fd_ = connect_loopback(port)) >= 0; }
    // A send or receive that waits longer than ms fails, as a lost connection.
    void set_timeout_ms(int ms) {
        timeval tv{ms / 1000, (ms % 1000) * 1000};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    }
    // One request frame (header and text in one send), one reply frame.
    bool ask(const std::string& json, std::string* reply) {
        if (kyrel_frame_send(fd_, json.data(), json.size(), MSG_NOSIGNAL) != 0) return false;
        uint32_t n = 0;
        if (kyrel_frame_recv_header(fd_, &n) != KYREL_FRAME_OK) return false;
        reply->resize(n);
        return kyrel_recv_all(fd_, reply->data(), reply->size()) == 0;
    }
    bool sql(const std::string& statement, std::string* reply) {
        return ask("{\"action\":\"sql\",\"sql\":" + jstr(statement) + "}", reply);
    }
    bool login(const std::string& user, const std::string& password, std::string* reply) {
        return ask("{\"action\":\"login\",\"username\":" + jstr(user) +
                       ",\"password\":" + jstr(password) + "}",
                   reply);
    }

    // Connects, logs in and (when database is not empty) makes it current;
    // false with the reason in *why.
    bool session(int port, const std::string& user, const std::string& password,
                 const std::string& database, std::string* why) {
        std::string r;
        if (!open(port)) {
            *why = "cannot connect";
            return false;
        }
        if (!login(user, password, &r) || !reply_ok(r)) {
            *why = "login failed: " + r;
            return false;
        }
        if (!database.empty() && (!sql("USE " + database, &r) || !reply_ok(r))) {
            *why = "USE failed: " + r;
            return false;
        }
        return true;
    }

  private:
    int fd_ = -1;
};

}  // namespace bench
