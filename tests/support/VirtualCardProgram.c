/* A smart card for the tests: libcacard's emulated card, backed by an NSS database (its password is
 * the card's PIN), behind the vpcd reader driver of a pcscd the test started. The driver listens on
 * a TCP port; this program connects to it and answers what it sends: two bytes of big-endian length,
 * then that many bytes. One byte is a control (0 power off, 1 power on, 2 reset, 4 the ATR), anything
 * longer an APDU. Killing the program pulls the card; starting it again inserts it.
 *
 *   orvo-virtual-card PORT NSS-DATABASE NICKNAME [PIN-COUNTER [HOLD-FILE]]
 *
 * libcacard's card never locks its PIN. With a PIN-COUNTER file holding "LEFT MOST" the card keeps a
 * retry counter as a real card does: a wrong PIN counts down and is answered 63 Cx (x tries left), the
 * last one 69 83, after which the PIN is not checked at all (69 83); the right PIN sets the counter
 * back to MOST. A VERIFY without a PIN (OpenSC's question for the tries left) is answered 63 Cx, or
 * 69 83 once locked. The file also counts the PINs the card was given ("LEFT MOST PRESENTED"), and
 * stays with the card when it is pulled; without the file the card behaves as libcacard's.
 *
 * While HOLD-FILE exists, the next signature (the CAC's SIGN DECRYPT command) is held once it has
 * begun: the file is renamed HOLD-FILE.held and the answer waits until the program is killed (at
 * most 30 s), so that a test pulls the card during a signature for certain.
 *
 * A lost connection (pcscd stopped) is tried again until the program is killed, as a card left in a
 * reader comes back with the reader. */
#include <libcacard.h>

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { controlPowerOff = 0, controlPowerOn = 1, controlReset = 2, controlATR = 4 };
enum { instructionSignDecrypt = 0x42 };

static const char* holdFile = NULL;

/* A signature asked for while the hold file exists waits for the card to be pulled. */
static void holdIfAsked(const unsigned char* apdu, int length)
{
    char held[4096];
    if (!holdFile || length < 2 || apdu[1] != instructionSignDecrypt
        || snprintf(held, sizeof held, "%s.held", holdFile) >= (int)sizeof held || rename(holdFile, held) != 0)
        return;
    const struct timespec step = { 0, 100 * 1000 * 1000 };
    for (int i = 0; i < 300; ++i)
        nanosleep(&step, NULL);
}

/* The driver writes a length and its data apart: the data waits for the length's acknowledgement,
 * which a delayed acknowledgement would hold back by about 40 ms. Quick acknowledgements fall back to
 * delayed ones by themselves, so they are asked for before every read. */
static int readAll(int fd, unsigned char* buffer, size_t length)
{
    const int on = 1;
    size_t done = 0;
    while (done < length) {
        setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
        const ssize_t got = read(fd, buffer + done, length - done);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return -1;
        done += (size_t)got;
    }
    return 0;
}

/* The length and the data in one write: the driver reads them as one answer, and a second small
 * write would wait for the peer's delayed acknowledgement. */
static int answer(int fd, const unsigned char* data, int length)
{
    unsigned char message[2 + 65536];
    if (length < 0 || length > 65535)
        return -1;
    message[0] = (unsigned char)(length >> 8);
    message[1] = (unsigned char)(length & 0xff);
    memcpy(message + 2, data, (size_t)length);
    size_t done = 0;
    const size_t total = (size_t)length + 2;
    while (done < total) {
        const ssize_t written = write(fd, message + done, total - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return -1;
        done += (size_t)written;
    }
    return 0;
}

static int connectTo(unsigned short port)
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        close(fd);
        return -1;
    }
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

/* Whether the PIN was verified since the card was powered on: a VERIFY without a PIN then answers
 * 90 00, as the card's own would. */
static int pinVerified = 0;

/* The retry counter of PIN-COUNTER: false when there is none. */
struct PINCounter {
    int left, most, presented;
};

static int readCounter(const char* path, struct PINCounter* counter)
{
    FILE* file = path ? fopen(path, "r") : NULL;
    if (!file)
        return 0;
    counter->presented = 0;
    const int read = fscanf(file, "%d %d %d", &counter->left, &counter->most, &counter->presented);
    fclose(file);
    return read >= 2;
}

static void writeCounter(const char* path, const struct PINCounter* counter)
{
    char next[4096];
    snprintf(next, sizeof next, "%s.next", path);
    FILE* file = fopen(next, "w");
    if (!file)
        return;
    fprintf(file, "%d %d %d\n", counter->left, counter->most, counter->presented);
    fclose(file);
    rename(next, path);
}

/* A VERIFY (INS 20) under the counter: answers it into `response` and returns its length, or 0 to
 * leave the command to the card. */
static int verifyUnderCounter(const char* path, VReader* reader, const unsigned char* request, int length,
    unsigned char* response, int room)
{
    struct PINCounter counter;
    if (length < 4 || request[1] != 0x20 || !readCounter(path, &counter))
        return 0;
    const int withPIN = length > 5 && request[4] > 0;
    if (!withPIN && counter.left > 0 && pinVerified) {
        response[0] = 0x90;
        response[1] = 0x00;
        return 2;
    }
    if (counter.left <= 0 || !withPIN) {
        if (withPIN) {
            ++counter.presented;
            writeCounter(path, &counter);
        }
        response[0] = counter.left <= 0 ? 0x69 : 0x63;
        response[1] = counter.left <= 0 ? 0x83 : (unsigned char)(0xc0 | (counter.left & 0x0f));
        return 2;
    }
    int answered = room;
    if (vreader_xfr_bytes(reader, (unsigned char*)request, length, response, &answered) != VREADER_OK || answered < 2)
        return 0;
    ++counter.presented;
    pinVerified = response[answered - 2] == 0x90 && response[answered - 1] == 0x00;
    if (pinVerified) {
        counter.left = counter.most;
    } else {
        --counter.left;
        response[0] = counter.left <= 0 ? 0x69 : 0x63;
        response[1] = counter.left <= 0 ? 0x83 : (unsigned char)(0xc0 | (counter.left & 0x0f));
        answered = 2;
    }
    writeCounter(path, &counter);
    return answered;
}

/* Serves one connection until the driver goes away. */
static void serve(int fd, VReader* reader, const char* counterPath)
{
    unsigned char request[65536];
    unsigned char response[65536 + 2];
    /* The driver asks for the ATR whenever it looks for the card; powering the card on to answer
     * would reset it, its PIN verification with it. The ATR of a power-on is kept instead. */
    unsigned char atr[64];
    int atrLength = 0;
    for (;;) {
        unsigned char header[2];
        if (readAll(fd, header, 2) != 0)
            return;
        const int length = (header[0] << 8) | header[1];
        if (length == 0 || readAll(fd, request, (size_t)length) != 0)
            return;
        if (length == 1) {
            if (getenv("ORVO_CARD_TRACE"))
                fprintf(stderr, "control %d\n", request[0]);
            if (request[0] != controlATR)
                pinVerified = 0;
            switch (request[0]) {
            case controlPowerOff:
                vreader_power_off(reader);
                break;
            case controlReset:
                vreader_power_off(reader);
                /* fall through */
            case controlPowerOn:
                atrLength = (int)sizeof atr;
                if (vreader_power_on(reader, atr, &atrLength) != VREADER_OK)
                    atrLength = 0;
                break;
            case controlATR:
                if (atrLength == 0) {
                    atrLength = (int)sizeof atr;
                    if (vreader_power_on(reader, atr, &atrLength) != VREADER_OK)
                        atrLength = 0;
                }
                if (answer(fd, atr, atrLength) != 0)
                    return;
                break;
            default:
                break;
            }
            continue;
        }
        int responseLength = (int)sizeof response;
        const int traced = getenv("ORVO_CARD_TRACE") != NULL;
        holdIfAsked(request, length);
        if (traced) {
            fprintf(stderr, ">");
            for (int i = 0; i < length && i < 24; ++i)
                fprintf(stderr, " %02x", request[i]);
            fprintf(stderr, "\n");
        }
        const int counted = verifyUnderCounter(counterPath, reader, request, length, response, (int)sizeof response);
        if (counted > 0) {
            responseLength = counted;
        } else if (vreader_xfr_bytes(reader, request, length, response, &responseLength) != VREADER_OK) {
            /* No card answer: "no precise diagnosis", so the driver above sees a failure, not a hang. */
            response[0] = 0x6f;
            response[1] = 0x00;
            responseLength = 2;
        }
        if (traced && responseLength >= 2)
            fprintf(stderr, "< %d bytes, %02x %02x\n", responseLength, response[responseLength - 2], response[responseLength - 1]);
        if (answer(fd, response, responseLength) != 0)
            return;
    }
}

int main(int argc, char** argv)
{
    if (argc < 4 || argc > 6) {
        fprintf(stderr, "usage: %s PORT NSS-DATABASE NICKNAME [PIN-COUNTER [HOLD-FILE]]\n", argv[0]);
        return 2;
    }
    const char* counterPath = argc >= 5 ? argv[4] : NULL;
    if (argc == 6)
        holdFile = argv[5];
    const long port = strtol(argv[1], NULL, 10);
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "bad port %s\n", argv[1]);
        return 2;
    }
    char options[4096];
    if (snprintf(options, sizeof options, "db=\"sql:%s\" use_hw=no soft=(,Virtual CAC,CAC,,%s)", argv[2], argv[3])
        >= (int)sizeof options) {
        fprintf(stderr, "arguments too long\n");
        return 2;
    }
    VCardEmulOptions* emulOptions = vcard_emul_options(options);
    if (!emulOptions || vcard_emul_init(emulOptions) != VCARD_EMUL_OK) {
        fprintf(stderr, "the card emulation did not start (database %s, certificate %s)\n", argv[2], argv[3]);
        return 1;
    }
    VReaderList* readers = vreader_get_reader_list();
    VReaderListEntry* first = readers ? vreader_list_get_first(readers) : NULL;
    VReader* reader = first ? vreader_list_get_reader(first) : NULL;
    if (!reader) {
        fprintf(stderr, "the card emulation has no reader\n");
        return 1;
    }
    const struct timespec pause = { 0, 20 * 1000 * 1000 };
    for (;;) {
        const int fd = connectTo((unsigned short)port);
        if (fd < 0) {
            nanosleep(&pause, NULL);
            continue;
        }
        serve(fd, reader, counterPath);
        close(fd);
        /* A driver that comes back finds a card just inserted. */
        vreader_power_off(reader);
    }
}
