#!/usr/bin/python3
"""An SMTP server for tests: listens on a free port of 127.0.0.1, prints the
port on its first line, and stores each message it accepts as FOLDER/msgN.eml
(the data as received) with FOLDER/msgN.env (the sender, then one recipient a
line) and FOLDER/msgN.opt (the parameters of its MAIL command, one a line). --refuse answers every recipient with 550; --refuse-address ADDR (may
repeat) only that one, "550 5.1.1 User unknown". --delay SECONDS holds each
reply to EHLO, MAIL, RCPT and the message's final dot that long. --hold FILE
keeps each message's DATA unanswered until FILE exists, after writing
FOLDER/holding. --size-limit BYTES advertises SIZE with that limit (RFC 1870)
and refuses larger mail; without it the limit is aiosmtpd's own. --tls CERT
KEY offers STARTTLS with that certificate and key (PEM). --starttls-refused
offers STARTTLS and answers it with 454, as a server may when it cannot, and
as anyone between client and server can make it. --auth offers AUTH, also
without TLS, and writes each login as FOLDER/logins, "USER PASSWORD" a line.
Runs until it is killed."""
import asyncio
import os
import ssl
import sys

from aiosmtpd.smtp import SMTP, AuthResult, syntax


class Sink:
    def __init__(self, folder, refuse, refused, delay, hold, starttls_refused):
        self.folder = folder
        self.refuse = refuse
        self.refused = refused
        self.delay = delay
        self.hold = hold
        self.starttls_refused = starttls_refused
        self.count = 0

    async def handle_EHLO(self, server, session, envelope, hostname, responses):
        await asyncio.sleep(self.delay)
        session.host_name = hostname
        if self.starttls_refused:
            responses.insert(len(responses) - 1, "250-STARTTLS")
        return responses

    def authenticate(self, server, session, envelope, mechanism, auth_data):
        with open(os.path.join(self.folder, "logins"), "a") as f:
            f.write("%s %s\n" % (auth_data.login.decode(), auth_data.password.decode()))
        return AuthResult(success=True)

    async def handle_MAIL(self, server, session, envelope, address, mail_options):
        await asyncio.sleep(self.delay)
        envelope.mail_from = address
        envelope.mail_options.extend(mail_options)
        return "250 OK"

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        await asyncio.sleep(self.delay)
        if self.refuse:
            return "550 5.7.1 Recipient refused"
        if address in self.refused:
            return "550 5.1.1 User unknown"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        await asyncio.sleep(self.delay)
        if self.hold:
            open(os.path.join(self.folder, "holding"), "w").close()
            while not os.path.exists(self.hold):
                await asyncio.sleep(0.05)
        self.count += 1
        base = os.path.join(self.folder, "msg%d" % self.count)
        with open(base + ".env.tmp", "w") as f:
            f.write(envelope.mail_from + "\n")
            for r in envelope.rcpt_tos:
                f.write(r + "\n")
        with open(base + ".opt", "w") as f:
            for o in envelope.mail_options:
                f.write(o + "\n")
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        os.rename(base + ".env.tmp", base + ".env")
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 Message accepted"


class RefusingStartTls(SMTP):
    @syntax("STARTTLS")
    async def smtp_STARTTLS(self, arg):
        await self.push("454 4.7.0 TLS not available")


async def main():
    folder = sys.argv[1]
    args = sys.argv[2:]
    hold = args[args.index("--hold") + 1] if "--hold" in args else ""
    refused = [args[i + 1] for i, a in enumerate(args) if a == "--refuse-address"]
    delay = float(args[args.index("--delay") + 1]) if "--delay" in args else 0.0
    options = {"data_size_limit": int(args[args.index("--size-limit") + 1])} if "--size-limit" in args else {}
    if "--tls" in args:
        at = args.index("--tls")
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(args[at + 1], args[at + 2])
        options["tls_context"] = context
    sink = Sink(folder, "--refuse" in args, refused, delay, hold, "--starttls-refused" in args)
    if "--auth" in args:
        options["authenticator"] = sink.authenticate
        options["auth_require_tls"] = False
    kind = RefusingStartTls if sink.starttls_refused else SMTP
    loop = asyncio.get_running_loop()
    server = await loop.create_server(lambda: kind(sink, hostname="localhost", **options), "127.0.0.1", 0)
    print(server.sockets[0].getsockname()[1], flush=True)
    await server.serve_forever()


asyncio.run(main())
