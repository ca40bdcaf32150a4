/* A device for fleet benchmarks, in C so that hundreds of them cost the machine little: FTP on
 * 127.0.0.1 that counts the bytes of each upload and keeps none, like counting_device.py, with
 * an optional rate limit per upload. One process serves --devices ports; each prints
 * "listening 127.0.0.1 PORT" and each finished upload "stored PORT NAME BYTES" on stdout.
 * PCFWUPGD is answered 200, FWSTATUS 214 when the last upload ended whole, else 213. Passive
 * mode only (PASV, EPSV). Stops by itself after --time-limit seconds.
 *
 *   cc -O2 -o counting_device bench/counting_device.c
 *   ./counting_device --devices 512 [--rate BYTES_PER_SECOND] [--time-limit SECS]
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* Runs FTP servers on loopback from one thread and one epoll loop, where each watched socket is an
   endpoint whose kind picks its handler. A device port accepts a control connection and
   add_session makes a session for it; on_control cuts the incoming bytes into lines and command
   answers them. PASV or EPSV opens a listener for one data connection, STOR marks an upload as
   expected, and on_data counts bytes until the connection ends and upload_ended reports them. With
   a rate set, the main loop refills each session's byte budget and wakes uploads that had used
   theirs up. */
enum kind { LISTEN_CONTROL, CONTROL, LISTEN_DATA, DATA };

struct session;

/* epoll stores the address of this struct and hands it back with each event, so an endpoint must
   not move while it is watched. An fd of -1 means closed. */
struct endpoint {
    enum kind kind;
    int fd;
    int port; /* LISTEN_CONTROL: the device's port */
    struct session *session;
};

/* The endpoints are members, so the session itself has to stay in place while epoll knows them. */
struct session {
    struct endpoint control;
    struct endpoint passive;
    struct endpoint data;
    int port;
    char line[1024];
    size_t length;
    char name[256];
    long long count;
    /* Set by STOR; a data connection that closes without it is dropped with no report. */
    int storing;
    /* PCFWUPGD and STOR clear it, the end of an upload sets it. */
    int whole;
    int paused;
    /* Bytes that may still be read under a rate limit. It starts at 0, so a limited upload waits
       for the first refill. */
    double budget;
};

/* Live sessions in no fixed order; removal moves the last one into the gap. */
static struct session **all;
static size_t sessions, capacity;
static int epoll;
static double rate;
/* Shared by all uploads: the content is overwritten by the next read. */
static char buffer[1 << 20];

/* Monotonic, so a change of the wall clock moves neither the deadline nor the refill. */
static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

/* A failed removal is ignored because drop closes the descriptor right after; other failures end
   the process. */
static void watch(struct endpoint *e, unsigned events, int op)
{
    struct epoll_event ev = {.events = events, .data.ptr = e};
    if (epoll_ctl(epoll, op, e->fd, &ev) != 0 && op != EPOLL_CTL_DEL) {
        perror("epoll_ctl");
        exit(1);
    }
}

static int listener(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    /* sin_port stays 0, which asks the kernel for a free port; getsockname then tells which one it
       gave. */
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t n = sizeof a;
    if (fd < 0 || bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, (struct sockaddr *)&a, &n) != 0) {
        perror("listen");
        exit(1);
    }
    *port = ntohs(a.sin_port);
    return fd;
}

static void reply(struct session *s, const char *text)
{
    /* Replies are short and the client reads them: a full buffer here is a broken client. */
    if (s->control.fd >= 0 && write(s->control.fd, text, strlen(text)) < 0)
        perror("reply");
}

/* May be called again on a closed endpoint: the -1 makes that a no-op, and the main loop skips
   events already fetched for it. */
static void drop(struct endpoint *e)
{
    if (e->fd < 0)
        return;
    watch(e, 0, EPOLL_CTL_DEL);
    close(e->fd);
    e->fd = -1;
}

static void end_session(struct session *s)
{
    drop(&s->control);
    drop(&s->passive);
    drop(&s->data);
    /* Not freed: an event of this round may still name it, and a benchmark's sessions are few. */
    for (size_t i = 0; i < sessions; ++i)
        if (all[i] == s) {
            all[i] = all[--sessions];
            break;
        }
}

static void upload_ended(struct session *s)
{
    drop(&s->data);
    if (!s->storing)
        return;
    s->storing = 0;
    s->whole = 1;
    printf("stored %d %s %lld\n", s->port, s->name, s->count);
    fflush(stdout);
    reply(s, "226 Transfer complete.\r\n");
}

/* Cuts the line in place at the first space and compares the verb without regard to case. QUIT
   ends the session, so the caller must check the control descriptor afterwards. */
static void command(struct session *s, char *line)
{
    char *arg = strchr(line, ' ');
    if (arg)
        *arg++ = '\0';
    char out[128];
    if (!strcasecmp(line, "USER"))
        reply(s, "331 Password, please.\r\n");
    else if (!strcasecmp(line, "PASS"))
        reply(s, "230 Logged in.\r\n");
    else if (!strcasecmp(line, "TYPE"))
        reply(s, "200 Type set.\r\n");
    else if (!strcasecmp(line, "PWD"))
        reply(s, "257 \"/\" is the current directory.\r\n");
    else if (!strcasecmp(line, "PCFWUPGD")) {
        s->whole = 0;
        reply(s, "200 Ready for firmware image.\r\n");
    } else if (!strcasecmp(line, "FWSTATUS"))
        reply(s, s->whole ? "214 Firmware upgrade done.\r\n" : "213 No firmware image received.\r\n");
    else if (!strcasecmp(line, "ALLO"))
        reply(s, "202 No storage allocation necessary.\r\n");
    else if (!strcasecmp(line, "PASV") || !strcasecmp(line, "EPSV")) {
        int port = 0;
        drop(&s->passive);
        drop(&s->data);
        s->passive = (struct endpoint){LISTEN_DATA, listener(&port), 0, s};
        watch(&s->passive, EPOLLIN, EPOLL_CTL_ADD);
        /* PASV sends the port as two bytes: 50000 goes out as 195,80, since 195 * 256 + 80 =
           50000. */
        if (!strcasecmp(line, "PASV"))
            snprintf(out, sizeof out, "227 Entering Passive Mode (127,0,0,1,%d,%d).\r\n",
                     port >> 8, port & 255);
        else
            snprintf(out, sizeof out, "229 Entering Extended Passive Mode (|||%d|).\r\n", port);
        reply(s, out);
    } else if (!strcasecmp(line, "STOR") && arg) {
        /* Keeps what follows the last slash: /fw/a.bin becomes a.bin. */
        snprintf(s->name, sizeof s->name, "%s", strrchr(arg, '/') ? strrchr(arg, '/') + 1 : arg);
        s->count = 0;
        s->storing = 1;
        s->whole = 0;
        reply(s, "150 Ok to send data.\r\n");
    } else if (!strcasecmp(line, "QUIT")) {
        /* Must go out before end_session closes the connection. */
        reply(s, "221 Goodbye.\r\n");
        end_session(s);
    } else
        reply(s, "502 Command not implemented.\r\n");
}

/* Reads once, then runs each complete line; a partial line waits in s->line for the next event. */
static void on_control(struct session *s)
{
    ssize_t n = read(s->control.fd, s->line + s->length, sizeof s->line - 1 - s->length);
    if (n <= 0) {
        if (n < 0 && errno == EAGAIN)
            return;
        end_session(s);
        return;
    }
    s->length += (size_t)n;
    for (;;) {
        char *end = memchr(s->line, '\n', s->length);
        if (!end) {
            /* A full buffer without a newline has no room to complete its line. */
            if (s->length == sizeof s->line - 1)
                end_session(s);
            return;
        }
        *end = '\0';
        if (end > s->line && end[-1] == '\r')
            end[-1] = '\0';
        size_t used = (size_t)(end - s->line) + 1;
        char text[sizeof s->line];
        /* The count includes the newline, already turned into NUL, so the copy is terminated:
           "PWD\r\n" copies 5 bytes. */
        memcpy(text, s->line, used);
        memmove(s->line, s->line + used, s->length - used);
        s->length -= used;
        command(s, text);
        if (s->control.fd < 0)
            return;
    }
}

/* One read per event: epoll is level-triggered here, so leftover bytes bring another event and
   uploads take turns. */
static void on_data(struct session *s)
{
    size_t want = sizeof buffer;
    if (rate > 0) {
        if (s->budget < 1) {
            /* Unread bytes would wake the loop again at once, so events are masked until the
               refill in main. */
            watch(&s->data, 0, EPOLL_CTL_MOD);
            s->paused = 1;
            return;
        }
        if (want > s->budget)
            want = (size_t)s->budget;
    }
    ssize_t n = read(s->data.fd, buffer, want);
    if (n > 0) {
        s->count += n;
        s->budget -= (double)n;
    } else if (n == 0 || errno != EAGAIN) {
        upload_ended(s);
    }
}

static void add_session(int fd, int port)
{
    struct session *s = calloc(1, sizeof *s);
    s->port = port;
    s->control = (struct endpoint){CONTROL, fd, port, s};
    /* calloc left 0 here, a valid descriptor number that drop would close. */
    s->passive.fd = s->data.fd = -1;
    if (sessions == capacity) {
        /* Moves the pointers and not the sessions, so the addresses epoll holds stay good. */
        capacity = capacity ? 2 * capacity : 64;
        all = realloc(all, capacity * sizeof *all);
    }
    all[sessions++] = s;
    watch(&s->control, EPOLLIN, EPOLL_CTL_ADD);
    reply(s, "220 Zelkor FTP service ready.\r\n");
}

int main(int argc, char **argv)
{
    int devices = 1;
    double limit = 600;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--devices"))
            devices = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rate"))
            rate = atof(argv[i + 1]);
        else if (!strcmp(argv[i], "--time-limit"))
            limit = atof(argv[i + 1]);
    }
    /* Each device needs a listener and each session up to two descriptors, so the soft limit goes
       up to the hard one. */
    struct rlimit files;
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
    epoll = epoll_create1(EPOLL_CLOEXEC);
    struct endpoint *listeners = calloc((size_t)devices, sizeof *listeners);
    for (int i = 0; i < devices; ++i) {
        listeners[i].kind = LISTEN_CONTROL;
        listeners[i].fd = listener(&listeners[i].port);
        watch(&listeners[i], EPOLLIN, EPOLL_CTL_ADD);
        printf("listening 127.0.0.1 %d\n", listeners[i].port);
    }
    fflush(stdout);
    const double deadline = now() + limit;
    double tick = now();
    struct epoll_event events[256];
    while (now() < deadline) {
        /* Wakes after 10 ms at the latest, so the refill and the deadline are looked at even when
           no socket is ready. */
        int n = epoll_wait(epoll, events, 256, 10);
        if (rate > 0 && now() - tick >= 0.01) {
            /* A tenth of a second's worth at most, so a paused upload cannot burst. */
            double add = rate * (now() - tick);
            tick = now();
            for (size_t i = 0; i < sessions; ++i) {
                struct session *s = all[i];
                /* At 1000000 bytes per second a 10 ms tick adds about 10000, and the budget stops
                   at 100000. */
                s->budget = s->budget + add > rate / 10 ? rate / 10 : s->budget + add;
                if (s->paused && s->data.fd >= 0 && s->budget >= 1) {
                    s->paused = 0;
                    watch(&s->data, EPOLLIN, EPOLL_CTL_MOD);
                }
            }
        }
        for (int i = 0; i < n; ++i) {
            struct endpoint *e = events[i].data.ptr;
            if (e->fd < 0)
                continue; /* closed earlier in this round */
            if (e->kind == LISTEN_CONTROL) {
                int fd = accept4(e->fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd >= 0)
                    add_session(fd, e->port);
            } else if (e->kind == LISTEN_DATA) {
                struct session *s = e->session;
                int fd = accept4(e->fd, NULL, NULL, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0)
                    continue;
                /* One data connection per PASV or EPSV. */
                drop(&s->passive);
                s->data = (struct endpoint){DATA, fd, 0, s};
                watch(&s->data, EPOLLIN, EPOLL_CTL_ADD);
            } else if (e->kind == CONTROL) {
                on_control(e->session);
            } else {
                on_data(e->session);
            }
        }
    }
    return 0;
}
