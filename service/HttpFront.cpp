/*
 * Runs the front of the command interface: an acceptor thread admits each connection against the
 * total and per-address limits, then queues it for worker threads, each of which serves one
 * connection to its end. Over TLS a worker finishes the handshake with the shared TlsServerContext
 * and reads the head. It then relays between a ClientLink and one end of a socket pair whose other
 * end goes to handOver_. Over plain HTTP the head is only peeked at and the client's own socket is
 * handed on. Writing stop_ ends every wait made through Await.
 */
#include "service/HttpFront.h"

#include "service/RequestHead.h"
#include "service/ServiceError.h"

#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <string>
#include <system_error>
#include <utility>

namespace qbx::service {

// The certificate, key and priorities shared by every connection's TLS session.
class TlsServerContext {
public:
    // credentials_ takes the allocation at once, so a later Check that throws still frees it;
    // gnutls_datum_t has a non-const pointer, hence the const_casts on the PEM texts.
    TlsServerContext(const TlsCredentials& credentials, const char* priorities) {
        gnutls_certificate_credentials_t rawCredentials = nullptr;
        Check(gnutls_certificate_allocate_credentials(&rawCredentials), "allocate TLS credentials");
        credentials_.reset(rawCredentials);
        const gnutls_datum_t certificate{
            reinterpret_cast<unsigned char*>(const_cast<char*>(credentials.certificatePem.data())),
            static_cast<unsigned>(credentials.certificatePem.size())};
        const std::string_view keyPem = credentials.keyPem.View();
        const gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(keyPem.data())),
                                 static_cast<unsigned>(keyPem.size())};
        Check(gnutls_certificate_set_x509_key_mem(credentials_.get(), &certificate, &key, GNUTLS_X509_FMT_PEM),
              "load the certificate and key");
        gnutls_priority_t rawPriorities = nullptr;
        Check(gnutls_priority_init(&rawPriorities, priorities, nullptr), "set the TLS priorities");
        priorities_.reset(rawPriorities);
    }

    gnutls_certificate_credentials_t Credentials() const noexcept { return credentials_.get(); }
    gnutls_priority_t Priorities() const noexcept { return priorities_.get(); }

private:
    static void Check(int result, const char* what) {
        if (result < 0) throw ServiceError(std::string("cannot ") + what + ": " + gnutls_strerror(result));
    }
    struct CredentialsDeleter {
        void operator()(gnutls_certificate_credentials_t c) const noexcept { gnutls_certificate_free_credentials(c); }
    };
    struct PrioritiesDeleter {
        void operator()(gnutls_priority_t p) const noexcept { gnutls_priority_deinit(p); }
    };
    std::unique_ptr<gnutls_certificate_credentials_st, CredentialsDeleter> credentials_;
    std::unique_ptr<gnutls_priority_st, PrioritiesDeleter> priorities_;
};

namespace {

using Clock = std::chrono::steady_clock;

// Waits until one of fds is ready, the front stops, the deadline passes or the idle time-out
// ends; true only in the first case.
bool Await(pollfd* fds, nfds_t count, int stop, Clock::time_point deadline, std::chrono::milliseconds idle) {
    // The caller's array needs count + 1 slots: the last is filled with the stop descriptor, so a
    // stop ends any wait.
    fds[count] = pollfd{stop, POLLIN, 0};
    while (true) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return false;
        // Waits for the shorter of the time left and idle, plus 1 ms since left is truncated: with
        // 5.7 ms left, poll waits 6 ms, past the deadline. A timeout (ready 0) means the deadline
        // or the idle time ran out.
        const int ready = ::poll(fds, count + 1, static_cast<int>(std::min(left, idle).count()) + 1);
        if (ready < 0 && errno == EINTR) continue;
        // Events on the stop slot end the wait; any event on the others, errors and hang-ups
        // included, counts as ready and the caller's read or write reports it.
        if (ready <= 0 || fds[count].revents != 0) return false;
        return true;
    }
}

// One client connection, plain or inside TLS, on a non-blocking socket.
class ClientLink {
public:
    static constexpr long Again = -2;

    ClientLink(platform::UniqueFd socket, const TlsServerContext* tls) : socket_(std::move(socket)) {
        if (tls == nullptr) return;
        gnutls_session_t raw = nullptr;
        if (gnutls_init(&raw, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL) < 0) return;
        session_.reset(raw);
        if (gnutls_priority_set(raw, tls->Priorities()) < 0 ||
            gnutls_credentials_set(raw, GNUTLS_CRD_CERTIFICATE, tls->Credentials()) < 0)
            session_.reset();
        else
            gnutls_transport_set_int(raw, socket_.Get());
        // A session that could not take the priorities or credentials is dropped and the link
        // marked failed, so Handshake answers 0.
        failed_ = !session_;
    }

    int Fd() const noexcept { return socket_.Get(); }

    // The events to wait for before the last call that answered Again can go on.
    short Direction() const noexcept {
        // GnuTLS reports 1 when its last unfinished call was writing; a plain link always waits to
        // read.
        return session_ && gnutls_record_get_direction(session_.get()) == 1 ? POLLOUT : POLLIN;
    }

    // 1 once the handshake is done, 0 when it failed, Again when it must wait.
    long Handshake() {
        if (failed_) return 0;
        if (!session_) return 1;
        const int result = gnutls_handshake(session_.get());
        if (result == GNUTLS_E_SUCCESS) return 1;
        // Non-fatal errors, such as a warning alert, are retried like GNUTLS_E_AGAIN; only fatal
        // ones give 0.
        return result == GNUTLS_E_AGAIN || result == GNUTLS_E_INTERRUPTED || gnutls_error_is_fatal(result) == 0 ? Again
                                                                                                                : 0;
    }

    // Bytes read, 0 at the end (or an error), Again when nothing is there yet.
    long Receive(char* buffer, std::size_t size) {
        if (!session_) {
            const ssize_t got = ::recv(socket_.Get(), buffer, size, 0);
            // A hard error folds into 0, so callers treat it like the peer closing.
            if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Again : 0;
            return got;
        }
        const ssize_t got = gnutls_record_recv(session_.get(), buffer, size);
        if (got >= 0) return got;
        return got == GNUTLS_E_AGAIN || got == GNUTLS_E_INTERRUPTED ? Again : 0;
    }

    // Bytes already received but not yet read (inside TLS).
    bool Pending() const noexcept { return session_ && gnutls_record_check_pending(session_.get()) > 0; }

    // Bytes written, or 0 on an error, or Again.
    long Send(const char* data, std::size_t size) {
        if (!session_) {
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, hence 0, instead of SIGPIPE.
            const ssize_t sent = ::send(socket_.Get(), data, size, MSG_NOSIGNAL);
            if (sent < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? Again : 0;
            return sent;
        }
        const ssize_t sent = gnutls_record_send(session_.get(), data, size);
        if (sent >= 0) return sent;
        return sent == GNUTLS_E_AGAIN || sent == GNUTLS_E_INTERRUPTED ? Again : 0;
    }

    // Says that nothing more will be sent, as far as the socket takes it without waiting.
    void Close() {
        // The result of gnutls_bye is ignored, so close_notify is tried once and never waited for;
        // the FIN follows either way.
        if (session_) (void)gnutls_bye(session_.get(), GNUTLS_SHUT_WR);
        ::shutdown(socket_.Get(), SHUT_WR);
    }

private:
    struct SessionDeleter {
        void operator()(gnutls_session_t session) const noexcept { gnutls_deinit(session); }
    };
    platform::UniqueFd socket_;  // outlives the session, which writes to it
    std::unique_ptr<gnutls_session_int, SessionDeleter> session_;
    bool failed_ = false;
};

// The two sides of a relay and what bounds its waits.
struct Ends {
    ClientLink& client;
    int server;  // the HTTP server's socket pair end, -1 before the hand-over
    int stop;
    std::chrono::milliseconds idle;
    // Gives the connection's place in the limits back once the server has closed its end, before
    // the last of the answer goes out: a client that connects again at once finds it free.
    std::function<void()> leave;
};

bool AwaitOne(const Ends& ends, int fd, short events, Clock::time_point deadline) {
    pollfd fds[2] = {{fd, events, 0}, {}};
    return Await(fds, 1, ends.stop, deadline, ends.idle);
}

// Loops over partial writes, offering the same bytes again after Again as GnuTLS requires; waits
// have no deadline, so only the idle time-out or a stop ends a stalled client.
bool SendToClient(Ends& ends, std::string_view data) {
    while (!data.empty()) {
        const long sent = ends.client.Send(data.data(), data.size());
        if (sent == 0) return false;
        if (sent == ClientLink::Again) {
            if (!AwaitOne(ends, ends.client.Fd(), POLLOUT, Clock::time_point::max())) return false;
            continue;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// The socket-pair end is non-blocking: a full buffer gives EAGAIN and a wait for room, bounded by
// idle and stop.
bool SendToServer(Ends& ends, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(ends.server, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            if (!AwaitOne(ends, ends.server, POLLOUT, Clock::time_point::max())) return false;
            continue;
        }
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Every wait shares the request deadline, so a slow handshake leaves less time for the head.
bool Handshake(Ends& ends, Clock::time_point deadline) {
    while (true) {
        const long result = ends.client.Handshake();
        if (result != ClientLink::Again) return result == 1;
        if (!AwaitOne(ends, ends.client.Fd(), ends.client.Direction(), deadline)) return false;
    }
}

// Reads until the head can be judged; Incomplete when the client closed, went quiet or took
// too long.
HeadCheck ReadHead(Ends& ends, std::string& received, Clock::time_point deadline) {
    char buffer[16384];
    while (true) {
        // The buffer is judged before each read, so reading stops as soon as the head is decided;
        // received may then hold bytes past the head, which Serve passes on.
        const HeadCheck check = CheckRequestHead(received);
        if (check.outcome != HeadCheck::Outcome::Incomplete) return check;
        const long got = ends.client.Receive(buffer, sizeof buffer);
        if (got == 0) return check;
        if (got == ClientLink::Again) {
            if (!AwaitOne(ends, ends.client.Fd(), ends.client.Direction(), deadline)) return check;
            continue;
        }
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

void Refuse(Ends& ends, int status) {
    // Close only once the whole answer went out.
    if (SendToClient(ends, RefusalAnswer(status))) ends.client.Close();
}

// Passes bytes both ways until either side closes or both stay quiet for the idle time-out.
void Relay(Ends& ends) {
    char buffer[16384];
    while (true) {
        pollfd fds[3] = {{ends.client.Fd(), POLLIN, 0}, {ends.server, POLLIN, 0}, {}};
        // Records GnuTLS has already decrypted wait in its buffer, not in the socket, so poll
        // would not report them; the wait is skipped while any remain.
        const bool clientPending = ends.client.Pending();
        if (!clientPending && !Await(fds, 2, ends.stop, Clock::time_point::max(), ends.idle)) return;
        if (clientPending || fds[0].revents != 0) {
            const long got = ends.client.Receive(buffer, sizeof buffer);
            if (got == 0) return;
            if (got > 0 && !SendToServer(ends, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
        }
        if (fds[1].revents != 0) {
            const ssize_t got = ::recv(ends.server, buffer, sizeof buffer, 0);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
            char next = 0;
            // A zero-byte peek means the server's close is already queued behind these bytes, so
            // the place in the limits is given back before they are sent to a possibly slow
            // client.
            if (got > 0 && ::recv(ends.server, &next, 1, MSG_PEEK | MSG_DONTWAIT) == 0) ends.leave();
            if (got > 0 && !SendToClient(ends, std::string_view(buffer, static_cast<std::size_t>(got)))) return;
        }
    }
}

}  // namespace

// Members are built in declaration order, so tls_, which may throw, and stop_ exist before the
// acceptor thread starts in the body.
HttpFront::HttpFront(platform::UniqueFd listener, const HttpFrontOptions& options, HandOver handOver)
    : options_(options),
      handOver_(std::move(handOver)),
      tls_(options.tls ? std::make_unique<TlsServerContext>(*options.tls, options.tlsPriorities) : nullptr),
      listener_(std::move(listener)),
      stop_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!stop_) throw ServiceError("cannot make the stop signal of the command interface");
    acceptor_ = std::thread([this] { Accept(); });
}

HttpFront::~HttpFront() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    const std::uint64_t one = 1;
    (void)!::write(stop_.Get(), &one, sizeof one);
    queued_.notify_all();
    // The acceptor alone adds to workers_, so once it is joined the vector no longer changes while
    // the loop joins it.
    acceptor_.join();
    for (std::thread& worker : workers_) worker.join();
}

bool HttpFront::Admit(in_addr_t address) {
    std::lock_guard lock(mutex_);
    // operator[] inserts a zero count for a new address; a refusal erases it again, so refused
    // addresses leave no entries. With 32 per address, the 33rd connection from one address is
    // refused while the entry holding its 32 stays.
    unsigned& fromAddress = perAddress_[address];
    if (connections_ >= options_.maxConnections || fromAddress >= options_.maxConnectionsPerAddress) {
        if (fromAddress == 0) perAddress_.erase(address);
        return false;
    }
    ++connections_;
    ++fromAddress;
    return true;
}

void HttpFront::Leave(in_addr_t address) {
    std::lock_guard lock(mutex_);
    --connections_;
    // Must pair with one successful Admit; Work's leave lambda runs it at most once per
    // connection.
    if (--perAddress_[address] == 0) perAddress_.erase(address);
}

void HttpFront::Accept() {
    while (true) {
        pollfd fds[2] = {{listener_.Get(), POLLIN, 0}, {}};
        // The hour only bounds each wait; a false result is a stop only when stopping_ is set,
        // otherwise the loop waits again.
        if (!Await(fds, 1, stop_.Get(), Clock::time_point::max(), std::chrono::hours(1))) {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            continue;
        }
        Accepted accepted;
        socklen_t length = sizeof accepted.address;
        accepted.socket.Reset(::accept4(listener_.Get(), reinterpret_cast<sockaddr*>(&accepted.address), &length,
                                        SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!accepted.socket) {
            // With no descriptors or memory left the listener stays readable, so a short sleep
            // keeps the loop from spinning.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));  // till some connection ends
            continue;
        }
        if (!Admit(accepted.address.sin_addr.s_addr)) continue;  // closed at once
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(accepted));
        // A worker is made only when queued connections outnumber idle ones, e.g. 3 queued against
        // 2 waiting, and never beyond maxConnections threads.
        if (queue_.size() > waiting_ && workers_.size() < options_.maxConnections) {
            try {
                workers_.emplace_back([this] { Work(); });
            } catch (const std::system_error&) {
                // no thread to be had: the connection waits for a worker to finish
            }
        }
        queued_.notify_one();
    }
}

void HttpFront::Work() {
    std::unique_lock lock(mutex_);
    while (true) {
        ++waiting_;
        queued_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
        --waiting_;
        if (stopping_) return;
        Accepted accepted = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        const in_addr_t address = accepted.address.sin_addr.s_addr;
        bool left = false;
        // left keeps Leave to one call, whether it comes from Relay's early leave or from the call
        // after Serve.
        const auto leave = [&] {
            if (!std::exchange(left, true)) Leave(address);
        };
        try {
            Serve(std::move(accepted), leave);
        } catch (const std::bad_alloc&) {
            // out of memory: this connection is dropped, the others go on
        }
        leave();
        lock.lock();
    }
}

void HttpFront::Serve(Accepted accepted, const std::function<void()>& leave) {
    if (!tls_) {
        // Plain connections stay counted until ServePlain returns after the hand-over; Work then
        // gives the place back.
        ServePlain(std::move(accepted));
        return;
    }
    ClientLink client(std::move(accepted.socket), tls_.get());
    Ends ends{client, -1, stop_.Get(), options_.idleTimeout, leave};
    // One deadline for handshake and head together: with the default 10000 ms, a 3 s handshake
    // leaves 7 s for the head.
    const Clock::time_point deadline = Clock::now() + options_.requestTimeLimit;
    if (!Handshake(ends, deadline)) return;
    std::string received;
    const HeadCheck check = ReadHead(ends, received, deadline);
    if (check.outcome == HeadCheck::Outcome::Refuse) {
        Refuse(ends, check.status);
        return;
    }
    // Incomplete: the client closed, went quiet or ran out of time, and gets no answer.
    if (check.outcome != HeadCheck::Outcome::Pass) return;
    int pair[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) return;
    const platform::UniqueFd ours(pair[0]);
    // pair[1] is wrapped in the call itself and pair[0] already by ours, so each is owned whatever
    // the hand-over returns.
    if (!handOver_(platform::UniqueFd(pair[1]), accepted.address)) return;
    ends.server = ours.Get();
    // received holds the head and any bytes sent after it, so the server gets the request as sent.
    if (SendToServer(ends, received)) Relay(ends);
    client.Close();
}

void HttpFront::ServePlain(Accepted accepted) {
    const int fd = accepted.socket.Get();
    const Clock::time_point deadline = Clock::now() + options_.requestTimeLimit;
    // MSG_PEEK leaves every byte in the socket, so the server later reads the whole request
    // itself; no more than MaxRequestHead bytes are looked at.
    std::string peeked(MaxRequestHead, '\0');
    while (true) {
        const ssize_t got = ::recv(fd, peeked.data(), peeked.size(), MSG_PEEK);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) return;
        const std::size_t size = got > 0 ? static_cast<std::size_t>(got) : 0;
        const HeadCheck check = CheckRequestHead(std::string_view(peeked.data(), size));
        if (check.outcome == HeadCheck::Outcome::Pass) {
            const int one = 1;
            ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
            (void)handOver_(std::move(accepted.socket), accepted.address);
            return;
        }
        if (check.outcome == HeadCheck::Outcome::Refuse) {
            ClientLink client(std::move(accepted.socket), nullptr);
            // Read what was looked at, so that closing does not reset the connection under the answer.
            (void)client.Receive(peeked.data(), size);
            Ends ends{client, -1, stop_.Get(), options_.idleTimeout, [] {}};
            Refuse(ends, check.status);
            return;
        }
        // Woken only when more than this has come.
        const int more = static_cast<int>(size + 1);
        ::setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &more, sizeof more);
        pollfd fds[2] = {{fd, POLLIN, 0}, {}};
        // The head's deadline and the idle time-out both apply; either, or a stop, drops the
        // client unanswered.
        if (!Await(fds, 1, stop_.Get(), deadline, options_.idleTimeout)) return;
    }
}

}  // namespace qbx::service
