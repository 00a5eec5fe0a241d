# Writes the test mailbox's messages, one file each (LF line ends, as a
# maildir keeps them), into the folder given as -v out=DIR. Reproducible:
# the bytes come from a fixed-seed generator, not from rand().
#
# What they exercise: lines that the POP3 layer has to stuff (".", "..",
# ".x", a body that begins and ends with a lone dot, dots at every offset
# around the module's read and receive sizes), every 8-bit byte value, lines
# far longer than any read or send size, a message of a few MB, an empty body,
# one message carrying the antivirus test string, and one carrying it only
# inside a base64 attachment (for clamd's mail parser; the raw bytes never
# hold it). No message begins with
# a dot: Dovecot does not stuff the very first line of a message, so such a
# message would not survive any POP3 retrieval unchanged.

# Exact in awk's doubles: the product stays below 2^53.
function next_random() {
    seed = (seed * 69069 + 1) % 4294967296
    return int(seed / 65536)
}

# A byte from 1 to 255 other than CR and LF.
function random_byte(   b) {
    do { b = 1 + next_random() % 255 } while (b == 10 || b == 13)
    return b
}

function random_text(n,   s, piece, i) {
    # In pieces: appending byte by byte to a long string is quadratic.
    s = ""
    piece = ""
    for (i = 0; i < n; i++) {
        piece = piece byte[random_byte()]
        if (length(piece) == 256) {
            s = s piece
            piece = ""
        }
    }
    return s piece
}

function random_base64(n,   s, i, alphabet) {
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    s = ""
    for (i = 0; i < n; i++) s = s substr(alphabet, 1 + next_random() % 64, 1)
    return s
}

function header(file, n, subject) {
    printf "Return-Path: <sender@example.test>\n" > file
    printf "From: Test Sender <sender@example.test>\n" > file
    printf "To: pop <pop@example.test>\n" > file
    printf "Date: Mon, 1 Jan 2024 10:%02d:00 +0000\n", n > file
    printf "Subject: %s\n", subject > file
    printf "Message-ID: <veda-test-%02d@example.test>\n", n > file
}

function repeat(c, n,   s) {
    s = c
    while (length(s) < n) s = s s
    return substr(s, 1, n)
}

BEGIN {
    for (i = 1; i < 256; i++) byte[i] = sprintf("%c", i)
    seed = 20240101

    f = out "/01.eml"
    header(f, 1, "plain")
    printf "\nHello.\nA short plain message.\n" > f
    close(f)

    f = out "/02.eml"
    header(f, 2, "dots")
    printf "\n.\n..\n.x\n...\n. \n..x\nx.\n\n.\n" > f
    close(f)

    # Lone dots and doubled dots at every offset around the module's
    # 3072-byte reads and 4095-byte receives.
    f = out "/03.eml"
    header(f, 3, "dots at read boundaries")
    printf "\n" > f
    for (n = 3060; n <= 3080; n++) printf "%s\n.\n..%s\n", repeat("a", n), repeat("b", n % 7) > f
    for (n = 4085; n <= 4100; n++) printf "%s\n.\n..\n", repeat("c", n) > f
    close(f)

    f = out "/04.eml"
    header(f, 4, "8-bit")
    printf "MIME-Version: 1.0\nContent-Type: text/plain; charset=iso-8859-1\nContent-Transfer-Encoding: 8bit\n\n" > f
    for (k = 0; k < 4; k++) {
        line = ""
        for (i = 1; i < 256; i++) {
            b = 1 + (i * (2 * k + 1) + k) % 255
            if (b != 10 && b != 13) line = line byte[b]
        }
        printf "%s\n", line > f
        # The same bytes behind a dot.
        printf ".%s\n", line > f
    }
    close(f)

    f = out "/05.eml"
    header(f, 5, "long lines")
    printf "\n" > f
    split("3070 3071 3072 3073 4094 4095 4096 4097 10000 65536 100000", lengths, " ")
    for (i = 1; i in lengths; i++) {
        printf "%s\n", repeat("L", lengths[i]) > f
        printf ".%s\n", random_text(lengths[i]) > f
    }
    close(f)

    # A few MB of random 8-bit lines, a tenth of them beginning with dots,
    # and lone dots here and there.
    f = out "/06.eml"
    header(f, 6, "big")
    printf "\n" > f
    total = 0
    while (total < 3 * 1024 * 1024) {
        r = next_random() % 20
        if (r == 0) line = "."
        else if (r == 1) line = ".." random_text(next_random() % 80)
        else if (r == 2) line = "." random_text(next_random() % 80)
        else if (r == 3) line = ""
        else line = random_text(next_random() % 200)
        printf "%s\n", line > f
        total += length(line) + 1
    }
    close(f)

    f = out "/07.eml"
    header(f, 7, "test virus inside")
    printf "\nThis message carries the antivirus test string:\n\n%s\n\n.\n", ENVIRON["VEDA_TEST_SIGNATURE"] > f
    close(f)

    f = out "/08.eml"
    header(f, 8, "empty body")
    printf "\n" > f
    close(f)

    f = out "/09.eml"
    header(f, 9, "test virus attached")
    printf "MIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"part-09\"\n\n" > f
    printf "--part-09\nContent-Type: text/plain\n\nThe attachment carries the antivirus test string.\n" > f
    printf "--part-09\nContent-Type: application/octet-stream\nContent-Transfer-Encoding: base64\n" > f
    printf "Content-Disposition: attachment; filename=\"test.com\"\n\n%s\n--part-09--\n", ENVIRON["VEDA_TEST_SIGNATURE_BASE64"] > f
    close(f)

    # Large messages on request (-v big="1 10 50", sizes in MB), for the
    # benchmarks: base64-like lines with a dotted one now and then.
    count = split(big, sizes, " ")
    block = ""
    for (i = 0; length(block) < 65536; i++) {
        if (i % 16 == 5) block = block ".signature line with a dot in front\n"
        else if (i % 16 == 11) block = block ".\n"
        else block = block random_base64(76) "\n"
    }
    for (k = 1; k <= count; k++) {
        f = sprintf("%s/%02d.eml", out, 9 + k)
        header(f, 9 + k, sizes[k] " MB")
        printf "\n" > f
        for (written = 0; written < sizes[k] * 1024 * 1024; written += length(block)) printf "%s", block > f
        close(f)
    }
}
