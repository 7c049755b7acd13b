/* One file downloaded from an FTP server in passive binary mode, received the
 * way bench/raw_loop.c's receiver does it (the same recv() loop, buffer and
 * flags), so that a server's download and the plain loop have the same client.
 *
 *     ftp_get HOST PORT USER PASSWORD PATH TIMEOUT_SECONDS [CPU]
 *
 * Prints one line: bytes seconds client_cpu_seconds
 * (seconds from just before RETR is sent to the end of the data; the CPU
 * seconds are its own over the same time). The data connection goes to the
 * control connection's peer address at the port of the PASV reply. With CPU it
 * runs on that CPU only, as a pinned client does. Exits 1 with a message on
 * stderr on an unexpected reply, an error, or when TIMEOUT_SECONDS have passed
 * since it started; 2 when it could not start, 64 on bad arguments.
 * Compiled by bench/compare_servers.py with: cc -O2 -o ftp_get ftp_get.c
 */
#define _GNU_SOURCE
#include <ctype.h>
#include <errno.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include "bench_common.h"

#define LINE_KEEP 200 /* characters of a reply line kept (the rest of a long line is dropped) */

static int ctl = -1; /* the control connection */
static char inbuf[4096]; /* control bytes received and not yet read */
static size_t in_len, in_off;
static char line[LINE_KEEP + 1]; /* the last line of the last reply */
static char first[LINE_KEEP + 1]; /* its first line */
static const char* volatile stage = "connect"; /* what it is waiting for, for the timeout message */

static void on_alarm(int sig)
{
    (void)sig;
    static const char head[] = "ftp_get: time limit reached while waiting for ";
    const char* what = stage;
    if (write(2, head, sizeof head - 1) < 0 || write(2, what, strlen(what)) < 0 || write(2, "\n", 1) < 0)
        _exit(1);
    _exit(1);
}

static void die(const char* fmt, ...)
{
    char msg[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, sizeof msg, fmt, ap);
    va_end(ap);
    make_printable(msg);
    fprintf(stderr, "ftp_get: %s\n", msg);
    exit(1);
}

/* One line of the control connection, without its line end, into `out`. */
static void read_line(char* out)
{
    size_t len = 0;
    for (;;) {
        if (in_off == in_len) {
            ssize_t n = recv(ctl, inbuf, sizeof inbuf, 0);
            if (n == 0)
                die("connection closed while waiting for %s", stage);
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                die("recv while waiting for %s: %s", stage,
                    errno == EAGAIN || errno == EWOULDBLOCK ? "timed out" : strerror(errno));
            }
            in_len = (size_t)n;
            in_off = 0;
        }
        char c = inbuf[in_off++];
        if (c == '\n') {
            if (len > 0 && out[len - 1] == '\r')
                len--;
            out[len] = 0;
            return;
        }
        if (len < LINE_KEEP)
            out[len++] = c;
    }
}

static int coded(const char* l)
{
    return isdigit((unsigned char)l[0]) && isdigit((unsigned char)l[1]) && isdigit((unsigned char)l[2]);
}

/* A whole reply, single- or multi-line; returns its code. The first line is kept in `first`, the last
 * in `line`. */
static int reply(const char* what)
{
    stage = what;
    read_line(first);
    if (!coded(first) || (first[3] != 0 && first[3] != ' ' && first[3] != '-'))
        die("%s: not a reply: %s", what, first);
    strcpy(line, first);
    if (first[3] == '-') { /* lines up to the one with the same code and a space */
        for (;;) {
            read_line(line);
            if (coded(line) && memcmp(line, first, 3) == 0 && (line[3] == ' ' || line[3] == 0))
                break;
        }
    }
    return (first[0] - '0') * 100 + (first[1] - '0') * 10 + (first[2] - '0');
}

static void send_all(int fd, const char* buf, size_t len)
{
    for (size_t off = 0; off < len;) {
        ssize_t n = send(fd, buf + off, len - off, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("send while waiting for %s: %s", stage,
                errno == EAGAIN || errno == EWOULDBLOCK ? "timed out" : strerror(errno));
        }
        off += (size_t)n;
    }
}

/* Sends one command; `shown` is what the messages call it (no password in them). */
static void command(const char* shown, const char* fmt, ...)
{
    char buf[1100];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf - 2, fmt, ap);
    va_end(ap);
    memcpy(buf + n, "\r\n", 2);
    stage = shown;
    send_all(ctl, buf, (size_t)n + 2);
}

static void expect(int code, const char* what, int a, int b)
{
    if (code != a && code != b)
        die("%s: %s", what, line);
}

/* The port of a 227 reply: the first run of six comma-separated numbers after the code. */
static int pasv_port(const char* text)
{
    for (const char* p = text + 3; *p; p++) {
        if (!isdigit((unsigned char)*p) || isdigit((unsigned char)p[-1]))
            continue;
        unsigned h1, h2, h3, h4, p1, p2;
        if (sscanf(p, "%u,%u,%u,%u,%u,%u", &h1, &h2, &h3, &h4, &p1, &p2) == 6 && p1 < 256 && p2 < 256
            && p1 * 256 + p2 > 0)
            return (int)(p1 * 256 + p2);
    }
    return -1;
}

int main(int argc, char** argv)
{
    if (argc < 7 || argc > 8) {
        fprintf(stderr, "usage: ftp_get HOST PORT USER PASSWORD PATH TIMEOUT_SECONDS [CPU]\n");
        return 64;
    }
    const char *host = argv[1], *port = argv[2], *user = argv[3], *password = argv[4], *path = argv[5];
    number(port, "PORT", 1, 65535, "ftp_get");
    long timeout = number(argv[6], "TIMEOUT_SECONDS", 1, 86400, "ftp_get");
    if (argc > 7)
        pin_to((int)number(argv[7], "CPU", 0, CPU_SETSIZE - 1, "ftp_get"), "ftp_get");
    if (strlen(user) > 500 || strlen(password) > 500 || strlen(path) > 500 || strpbrk(user, "\r\n")
        || strpbrk(password, "\r\n") || strpbrk(path, "\r\n")) {
        fprintf(stderr, "ftp_get: USER, PASSWORD and PATH must be one line of at most 500 characters\n");
        return 64;
    }
    /* The whole run ends at the time limit, whatever it is waiting for. */
    struct sigaction sa = { 0 };
    sa.sa_handler = on_alarm;
    sigaction(SIGALRM, &sa, NULL);
    alarm((unsigned)timeout);

    struct addrinfo hints = { .ai_socktype = SOCK_STREAM, .ai_flags = AI_NUMERICHOST | AI_NUMERICSERV };
    struct addrinfo* target;
    int gai = getaddrinfo(host, port, &hints, &target);
    if (gai != 0) {
        fprintf(stderr, "ftp_get: %s: %s\n", host, gai_strerror(gai));
        return 2;
    }
    ctl = socket(target->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (ctl < 0) {
        perror("ftp_get: socket");
        return 2;
    }
    struct timeval tv = { .tv_sec = timeout };
    setsockopt(ctl, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(ctl, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (connect(ctl, target->ai_addr, target->ai_addrlen) != 0)
        die("connect to %s port %s: %s", host, port, strerror(errno));
    freeaddrinfo(target);

    expect(reply("greeting"), "greeting", 220, 220);
    command("USER reply", "USER %s", user);
    int code = reply("USER reply");
    expect(code, "USER", 331, 230);
    if (code == 331) {
        command("PASS reply", "PASS %s", password);
        expect(reply("PASS reply"), "PASS", 230, 230);
    }
    command("TYPE reply", "TYPE I");
    expect(reply("TYPE reply"), "TYPE I", 200, 200);
    command("PASV reply", "PASV");
    expect(reply("PASV reply"), "PASV", 227, 227);
    int data_port = pasv_port(first);
    if (data_port < 0)
        die("PASV: no address in the reply: %s", first);

    struct sockaddr_storage peer;
    socklen_t peer_len = sizeof peer;
    if (getpeername(ctl, (struct sockaddr*)&peer, &peer_len) != 0)
        die("getpeername: %s", strerror(errno));
    if (peer.ss_family == AF_INET6)
        ((struct sockaddr_in6*)&peer)->sin6_port = htons((unsigned short)data_port);
    else
        ((struct sockaddr_in*)&peer)->sin_port = htons((unsigned short)data_port);
    stage = "data connection";
    int s = socket(peer.ss_family, SOCK_STREAM, 0);
    if (s < 0 || connect(s, (struct sockaddr*)&peer, peer_len) != 0)
        die("data connection to port %d: %s", data_port, strerror(errno));

    double start = now();
    double cpu_before = cpu_seconds();
    command("RETR reply", "RETR %s", path);
    expect(reply("RETR reply"), "RETR", 150, 125);
    stage = "the end of the data";
    static char buf[1 << 17];
    long long total = 0;
    for (;;) {
        ssize_t n = recv(s, buf, sizeof buf, 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            die("recv on the data connection after %lld bytes: %s", total, strerror(errno));
        }
        total += n;
    }
    double seconds = now() - start;
    double cpu_used = cpu_seconds() - cpu_before;
    close(s);
    expect(reply("transfer reply"), "transfer", 226, 250);
    command("QUIT reply", "QUIT");
    expect(reply("QUIT reply"), "QUIT", 221, 221);
    close(ctl);
    printf("%lld %.6f %.6f\n", total, seconds, cpu_used);
    return 0;
}
