/* Logins per second against an FTP server: one single-threaded process keeps
 * IN_FLIGHT sessions going at once, each one connect, greeting, USER, PASS,
 * QUIT and close, until TOTAL sessions have been started.
 *
 *     login_load HOST PORT USER PASSWORD TOTAL IN_FLIGHT TIME_LIMIT_SECONDS [CPU]
 *
 * Prints one line:
 *     done=N failed=N seconds=S rate=R cpu=S first_error=TEXT
 * (rate is sessions completed per second; cpu its own CPU seconds; first_error
 * runs to the end of the line and is empty when nothing failed). A reply other
 * than the expected one, a closed or reset connection, a session older than
 * SESSION_TIMEOUT seconds or one still going at the time limit counts as a
 * failure. With CPU it runs on that CPU only, as a pinned client does.
 * Exits 0 when all TOTAL sessions succeeded within the time limit, 1 when not,
 * 2 when it could not start, 64 on bad arguments.
 * Compiled by bench/compare_servers.py with: cc -O2 -o login_load login_load.c
 */
#define _GNU_SOURCE
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "bench_common.h"

#define SESSION_TIMEOUT 30.0
#define LINE_KEEP 120 /* characters of a reply line kept for the error message */

enum state { CONNECTING, GREETING, USER_SENT, PASS_SENT, QUIT_SENT };
static const char* const waiting_for[] = { "connect", "greeting", "USER reply", "PASS reply", "QUIT reply" };

struct session {
    int fd; /* -1: the slot is free */
    uint32_t gen; /* tells this slot's events from those of an earlier session in it */
    enum state state;
    double started;
    char line[LINE_KEEP + 1];
    size_t len; /* characters of the current line kept (the rest of a long line is dropped) */
    char code[3]; /* the code of a multi-line reply being read */
    int in_multi;
    const char* out; /* the command being sent */
    size_t out_len, out_off;
    int want_out; /* registered for EPOLLOUT */
};

static struct session* slots;
static int slot_count, ep;
static long total, issued, done, failed, active;
static int stop_issuing;
static double deadline;
static char first_error[256];
static char user_cmd[600], pass_cmd[600];
static size_t user_len, pass_len;
static struct addrinfo* target;

static void end_session(struct session* s)
{
    close(s->fd); /* also takes it out of the epoll set */
    s->fd = -1;
    active--;
}

/* Ends the session as failed; the first reason is kept, printable characters only. */
static void fail(struct session* s, const char* fmt, ...)
{
    if (!first_error[0]) {
        va_list ap;
        va_start(ap, fmt);
        vsnprintf(first_error, sizeof first_error, fmt, ap);
        va_end(ap);
        make_printable(first_error);
        if (!first_error[0])
            strcpy(first_error, "?");
    }
    failed++;
    end_session(s);
}

static int watch(struct session* s, int op, uint32_t events)
{
    struct epoll_event ev = { .events = events };
    ev.data.u64 = ((uint64_t)s->gen << 32) | (uint32_t)(s - slots);
    return epoll_ctl(ep, op, s->fd, &ev);
}

/* Sends what is left of the current command; returns -1 when the session failed. */
static int flush_out(struct session* s)
{
    while (s->out_off < s->out_len) {
        ssize_t n = send(s->fd, s->out + s->out_off, s->out_len - s->out_off, MSG_NOSIGNAL);
        if (n >= 0) {
            s->out_off += n;
            continue;
        }
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!s->want_out && watch(s, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT) != 0) {
                fail(s, "epoll_ctl: %s", strerror(errno));
                return -1;
            }
            s->want_out = 1;
            return 0;
        }
        fail(s, "send while waiting for %s: %s", waiting_for[s->state], strerror(errno));
        return -1;
    }
    if (s->want_out) {
        s->want_out = 0;
        if (watch(s, EPOLL_CTL_MOD, EPOLLIN) != 0) {
            fail(s, "epoll_ctl: %s", strerror(errno));
            return -1;
        }
    }
    return 0;
}

static int command(struct session* s, enum state next, const char* cmd, size_t len)
{
    s->state = next;
    s->out = cmd;
    s->out_len = len;
    s->out_off = 0;
    return flush_out(s);
}

/* A complete reply (its last line in s->line); returns -1 when the session has ended. */
static int reply(struct session* s, int code)
{
    switch (s->state) {
    case GREETING:
        if (code == 220)
            return command(s, USER_SENT, user_cmd, user_len);
        break;
    case USER_SENT:
        if (code == 331)
            return command(s, PASS_SENT, pass_cmd, pass_len);
        if (code == 230)
            return command(s, QUIT_SENT, "QUIT\r\n", 6);
        break;
    case PASS_SENT:
        if (code == 230)
            return command(s, QUIT_SENT, "QUIT\r\n", 6);
        break;
    case QUIT_SENT:
        if (code == 221) {
            done++;
            end_session(s);
            return -1;
        }
        break;
    case CONNECTING:
        break;
    }
    fail(s, "%s: %s", waiting_for[s->state], s->line);
    return -1;
}

/* One line (without its line end) is in s->line; returns -1 when the session has ended. */
static int on_line(struct session* s)
{
    const char* l = s->line;
    int coded = s->len >= 3 && l[0] >= '0' && l[0] <= '9' && l[1] >= '0' && l[1] <= '9' && l[2] >= '0'
        && l[2] <= '9';
    int last = coded && (s->len == 3 || l[3] == ' ');
    if (s->in_multi) { /* lines up to the one with the same code and a space */
        if (!last || memcmp(l, s->code, 3) != 0)
            return 0;
        s->in_multi = 0;
    } else if (coded && s->len > 3 && l[3] == '-') {
        memcpy(s->code, l, 3);
        s->in_multi = 1;
        return 0;
    } else if (!last) {
        fail(s, "%s: not a reply: %s", waiting_for[s->state], l);
        return -1;
    }
    return reply(s, (l[0] - '0') * 100 + (l[1] - '0') * 10 + (l[2] - '0'));
}

static void on_readable(struct session* s)
{
    static char buf[4096];
    ssize_t n = recv(s->fd, buf, sizeof buf, 0);
    if (n == 0) {
        fail(s, "connection closed while waiting for %s", waiting_for[s->state]);
        return;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
            fail(s, "recv while waiting for %s: %s", waiting_for[s->state], strerror(errno));
        return;
    }
    for (ssize_t i = 0; i < n; i++) {
        char c = buf[i];
        if (c == '\n') {
            if (s->len > 0 && s->line[s->len - 1] == '\r')
                s->len--;
            s->line[s->len] = 0;
            int r = on_line(s);
            s->len = 0;
            if (r < 0)
                return; /* what follows belongs to no command of this session */
        } else if (s->len < LINE_KEEP) {
            s->line[s->len++] = c;
        }
    }
}

static void on_connected(struct session* s)
{
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        err = errno;
    if (err == EINPROGRESS || err == EALREADY)
        return;
    if (err != 0) {
        fail(s, "connect: %s", strerror(err));
        return;
    }
    s->state = GREETING;
    if (watch(s, EPOLL_CTL_MOD, EPOLLIN) != 0)
        fail(s, "epoll_ctl: %s", strerror(errno));
}

/* Errors that come from this machine running short of something: starting more sessions would
 * only repeat them. */
static int exhausted(int err)
{
    return err == EADDRNOTAVAIL || err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

static void start_session(struct session* s)
{
    issued++;
    active++;
    s->gen++;
    s->state = CONNECTING;
    s->started = now();
    s->len = 0;
    s->in_multi = 0;
    s->want_out = 0;
    s->out_len = s->out_off = 0;
    s->fd = socket(target->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s->fd < 0) {
        int err = errno;
        active--;
        failed++;
        if (!first_error[0])
            snprintf(first_error, sizeof first_error, "socket: %s", strerror(err));
        if (exhausted(err))
            stop_issuing = 1;
        return;
    }
    int one = 1;
    setsockopt(s->fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int connected = connect(s->fd, target->ai_addr, target->ai_addrlen) == 0;
    if (!connected && errno != EINPROGRESS) {
        int err = errno;
        if (err == EADDRNOTAVAIL) {
            fail(s,
                "connect: %s (no local port left; see net.ipv4.ip_local_port_range and TIME_WAIT sockets)",
                strerror(err));
        } else {
            fail(s, "connect: %s", strerror(err));
        }
        if (exhausted(err))
            stop_issuing = 1;
        return;
    }
    if (connected)
        s->state = GREETING;
    if (watch(s, EPOLL_CTL_ADD, connected ? EPOLLIN : EPOLLIN | EPOLLOUT) != 0)
        fail(s, "epoll_ctl: %s", strerror(errno));
}

static int may_issue(void)
{
    return issued < total && !stop_issuing && now() < deadline;
}

int main(int argc, char** argv)
{
    if (argc < 8 || argc > 9) {
        fprintf(
            stderr, "usage: login_load HOST PORT USER PASSWORD TOTAL IN_FLIGHT TIME_LIMIT_SECONDS [CPU]\n");
        return 64;
    }
    const char *host = argv[1], *port = argv[2];
    number(port, "PORT", 1, 65535, "login_load");
    total = number(argv[5], "TOTAL", 1, 100000000, "login_load");
    slot_count = (int)number(argv[6], "IN_FLIGHT", 1, 100000, "login_load");
    long limit = number(argv[7], "TIME_LIMIT_SECONDS", 1, 86400, "login_load");
    if (argc > 8)
        pin_to((int)number(argv[8], "CPU", 0, CPU_SETSIZE - 1, "login_load"), "login_load");
    if (strlen(argv[3]) > 500 || strlen(argv[4]) > 500 || strpbrk(argv[3], "\r\n")
        || strpbrk(argv[4], "\r\n")) {
        fprintf(stderr, "login_load: USER and PASSWORD must be one line of at most 500 characters\n");
        return 64;
    }
    user_len = (size_t)snprintf(user_cmd, sizeof user_cmd, "USER %s\r\n", argv[3]);
    pass_len = (size_t)snprintf(pass_cmd, sizeof pass_cmd, "PASS %s\r\n", argv[4]);

    struct addrinfo hints = { .ai_socktype = SOCK_STREAM, .ai_flags = AI_NUMERICHOST | AI_NUMERICSERV };
    int gai = getaddrinfo(host, port, &hints, &target);
    if (gai != 0) {
        fprintf(stderr, "login_load: %s: %s\n", host, gai_strerror(gai));
        return 2;
    }
    struct rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < (rlim_t)slot_count + 16) {
        files.rlim_cur = files.rlim_max < (rlim_t)slot_count + 16 ? files.rlim_max : (rlim_t)slot_count + 16;
        setrlimit(RLIMIT_NOFILE, &files); /* short of it, the sessions fail with EMFILE and say so */
    }
    slots = calloc(slot_count, sizeof *slots);
    ep = epoll_create1(EPOLL_CLOEXEC);
    if (!slots || ep < 0) {
        perror("login_load: start");
        return 2;
    }
    for (int i = 0; i < slot_count; i++)
        slots[i].fd = -1;
    /* A last guard: the loop below ends by itself at the time limit. */
    alarm((unsigned)limit + 30);

    double cpu_before = cpu_seconds();
    double start = now();
    deadline = start + limit;
    double last_scan = start;
    static struct epoll_event events[256];
    for (;;) {
        for (int i = 0; i < slot_count && may_issue(); i++)
            if (slots[i].fd < 0)
                start_session(&slots[i]);
        if (active == 0)
            break; /* nothing in flight and nothing more to start */
        double t = now();
        if (t >= deadline) {
            for (int i = 0; i < slot_count; i++)
                if (slots[i].fd >= 0)
                    fail(&slots[i], "time limit of %lds reached with %ld of %ld sessions done", limit, done,
                        total);
            break;
        }
        int wait_ms = (int)((deadline - t) * 1000) + 1;
        int n = epoll_wait(ep, events, sizeof events / sizeof *events, wait_ms < 100 ? wait_ms : 100);
        if (n < 0 && errno != EINTR) {
            perror("login_load: epoll_wait");
            return 2;
        }
        for (int i = 0; i < n; i++) {
            struct session* s = &slots[(uint32_t)events[i].data.u64];
            if (s->fd < 0 || s->gen != (uint32_t)(events[i].data.u64 >> 32))
                continue;
            uint32_t ev = events[i].events;
            if (s->state == CONNECTING) {
                on_connected(s);
                if (s->fd >= 0 && (ev & EPOLLIN))
                    on_readable(s); /* the greeting may be there already */
                continue;
            }
            if ((ev & EPOLLOUT) && flush_out(s) < 0)
                continue;
            if (ev & (EPOLLIN | EPOLLHUP | EPOLLERR))
                on_readable(s);
        }
        t = now();
        if (t - last_scan >= 0.1) {
            last_scan = t;
            for (int i = 0; i < slot_count; i++)
                if (slots[i].fd >= 0 && t - slots[i].started > SESSION_TIMEOUT)
                    fail(&slots[i], "no %s within %.0fs", waiting_for[slots[i].state], SESSION_TIMEOUT);
        }
    }
    double seconds = now() - start;
    double cpu_used = cpu_seconds() - cpu_before;
    if (!first_error[0] && done < total)
        snprintf(first_error, sizeof first_error, "time limit of %lds reached after %ld of %ld sessions",
            limit, issued, total);
    printf("done=%ld failed=%ld seconds=%.4f rate=%.1f cpu=%.4f first_error=%s\n", done, failed, seconds,
        seconds > 0 ? done / seconds : 0.0, cpu_used, first_error);
    freeaddrinfo(target);
    free(slots);
    return done == total && failed == 0 ? 0 : 1;
}
