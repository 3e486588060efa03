#!/usr/bin/python3
"""Prints what a stored message holds, one line each: the decoded From, To, Cc
and Subject headers, then every part depth first as
"<indent>type|Content-ID|disposition|filename|payload in hex" (leaves) or
"<indent>type" (multiparts). The message is read as the RFCs write it
(the email package's default policy); whatever it finds wrong in a part or
in one of its headers follows that part as "<indent>defect: ..." lines."""
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)
for name in ("From", "To", "Cc", "Bcc", "Subject"):
    if msg[name] is not None:
        print("%s: %s" % (name, msg[name]))


def defects(part, indent):
    for d in part.defects:
        print("%sdefect: %s" % (indent, d.__class__.__name__))
    for name, value in part.items():
        for d in getattr(value, "defects", ()):
            print("%sdefect: %s: %s: %s" % (indent, name, d.__class__.__name__, d))


def walk(part, depth):
    indent = "  " * depth
    if part.is_multipart():
        print(indent + part.get_content_type())
        defects(part, indent)
        for sub in part.iter_parts():
            walk(sub, depth + 1)
        return
    payload = part.get_payload(decode=True) or b""
    print("%s%s|%s|%s|%s|%s" % (indent, part.get_content_type(), part.get("Content-ID", ""),
                                part.get_content_disposition() or "", part.get_filename() or "",
                                payload.hex()))
    defects(part, indent)


walk(msg, 0)
