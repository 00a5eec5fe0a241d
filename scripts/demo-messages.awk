# Writes the demo mailbox, one file per message (LF line ends, as a maildir
# keeps them), into the folder given as -v out=DIR: three clean messages,
# one with the antivirus test string (from the environment variable
# VEDA_TEST_SIGNATURE, which the Dovecot fixture sets) inside a base64
# attachment, one with it as plain text.
# X-Demo-Content says what each one carries; the demo reports by it.

function header(file, n, subject, content) {
    printf "Return-Path: <alice@example.test>\n" > file
    printf "From: Alice Example <alice@example.test>\n" > file
    printf "To: Demo User <demo@example.test>\n" > file
    printf "Date: Mon, 1 Jan 2024 09:%02d:00 +0000\n", n > file
    printf "Subject: %s\n", subject > file
    printf "Message-ID: <veda-demo-%02d@example.test>\n", n > file
    printf "X-Demo-Content: %s\n", content > file
}

function base64(s,   alphabet, out, i, n, a, b, c) {
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    out = ""
    n = length(s)
    for (i = 1; i <= n; i += 3) {
        a = code[substr(s, i, 1)]
        b = i + 1 <= n ? code[substr(s, i + 1, 1)] : 0
        c = i + 2 <= n ? code[substr(s, i + 2, 1)] : 0
        out = out substr(alphabet, 1 + int(a / 4), 1)
        out = out substr(alphabet, 1 + (a % 4) * 16 + int(b / 16), 1)
        out = out (i + 1 <= n ? substr(alphabet, 1 + (b % 16) * 4 + int(c / 64), 1) : "=")
        out = out (i + 2 <= n ? substr(alphabet, 1 + c % 64, 1) : "=")
    }
    return out
}

# Base64 lines of 76 characters, as mail encoders write them.
function print_base64(file, s,   text) {
    text = base64(s)
    while (length(text) > 76) {
        printf "%s\n", substr(text, 1, 76) > file
        text = substr(text, 77)
    }
    printf "%s\n", text > file
}

function multipart(file, note, attachment_name, attachment) {
    printf "MIME-Version: 1.0\n" > file
    printf "Content-Type: multipart/mixed; boundary=\"veda-demo-boundary\"\n\n" > file
    printf "This is a multi-part message in MIME format.\n\n" > file
    printf "--veda-demo-boundary\n" > file
    printf "Content-Type: text/plain; charset=us-ascii\nContent-Transfer-Encoding: 7bit\n\n" > file
    printf "%s\n\n", note > file
    printf "--veda-demo-boundary\n" > file
    printf "Content-Type: application/octet-stream; name=\"%s\"\n", attachment_name > file
    printf "Content-Transfer-Encoding: base64\n" > file
    printf "Content-Disposition: attachment; filename=\"%s\"\n\n", attachment_name > file
    print_base64(file, attachment)
    printf "\n--veda-demo-boundary--\n" > file
}

BEGIN {
    for (i = 1; i < 128; i++) code[sprintf("%c", i)] = i
    signature = ENVIRON["VEDA_TEST_SIGNATURE"]

    f = out "/01.eml"
    header(f, 1, "Welcome to the demo mailbox", "clean")
    printf "\nHello,\n\nthis mailbox is served by a local POP3 server; you read it through\nthe proxy, which holds every message you retrieve until it is scanned.\n\nAlice\n" > f
    close(f)

    f = out "/02.eml"
    header(f, 2, "Minutes of the Monday meeting", "clean, with an attachment")
    multipart(f, "The minutes are attached.", "minutes.txt",
              "Minutes, Monday 1 January\n\n1. The proxy scans every message.\n2. Nothing else changes.\n")
    close(f)

    f = out "/03.eml"
    header(f, 3, "Lunch on Friday?", "clean")
    printf "\nShall we meet at noon?\n.\nA line with a lone dot, above, and one that begins with one:\n.. survive the POP3 dot rules unchanged.\n" > f
    close(f)

    f = out "/04.eml"
    header(f, 4, "Quarterly report", "test string in a base64 attachment")
    multipart(f, "The report is attached (it is the antivirus test file).", "report.com", signature)
    close(f)

    f = out "/05.eml"
    header(f, 5, "Test string as plain text", "test string as plain text")
    printf "\nThe next line is the antivirus test string:\n\n%s\n", signature > f
    close(f)
}
