// The benchmarks' client side: one loopback connection that sends a request
// frame and reads its reply frame, and JSON string quoting for requests.
//
// A load generator's own cost per request counts against the server's
// figures (both share the machine), so a request costs what a lean client
// spends: the frame leaves in one send, and its reply is taken with one
// receive into a buffer the connection keeps (a second one only when the
// reply is longer than what arrived), with no allocation once the buffers
// have grown to the workload's sizes.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/time.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "kyrel_frame.h"

namespace bench {

// Appends the JSON string literal of s (quotes included) to out; enough for
// bench statements.
inline void jstr_append(std::string* out, std::string_view s) {
    *out += '"';
    for (char c : s) {
        if (c == '"' || c == '\\') *out += '\\';
        *out += c;
    }
    *out += '"';
}

// JSON string literal of s (quotes included).
inline std::string jstr(const std::string& s) {
    std::string o;
    jstr_append(&o, s);
    return o;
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
    bool ask(std::string_view json, std::string* reply) {
        if (kyrel_frame_send(fd_, json.data(), json.size(), MSG_NOSIGNAL) != 0) return false;
        return take_reply(reply);
    }
    bool sql(std::string_view statement, std::string* reply) {
        request_.assign("{\"action\":\"sql\",\"sql\":");
        jstr_append(&request_, statement);
        request_ += '}';
        return ask(request_, reply);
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
    // Receives until in_ holds the reply frame and copies its text into
    // reply. Requests are answered one at a time, so nothing follows the
    // frame; should anything have arrived behind it, it is kept for the next
    // reply.
    bool take_reply(std::string* reply) {
        constexpr size_t kHead = KYREL_FRAME_HEADER_BYTES;
        size_t want = kHead;
        for (;;) {
            if (have_ >= kHead && want == kHead) {
                want = kHead + kyrel_frame_header_get(reinterpret_cast<const unsigned char*>(in_.data()));
                if (in_.size() < want) in_.resize(want);
            }
            if (have_ >= want) break;
            if (in_.size() < kInitialBuffer) in_.resize(kInitialBuffer);
            ssize_t got = ::recv(fd_, in_.data() + have_, in_.size() - have_, 0);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) return false;
            have_ += static_cast<size_t>(got);
        }
        reply->assign(in_.data() + kHead, want - kHead);
        have_ -= want;
        if (have_ > 0) memmove(in_.data(), in_.data() + want, have_);
        return true;
    }

    static constexpr size_t kInitialBuffer = 16 * 1024;
    int fd_ = -1;
    std::string request_;  // the last request built by sql()
    std::string in_;       // received bytes: in_[0..have_)
    size_t have_ = 0;
};

}  // namespace bench
