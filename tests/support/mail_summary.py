#!/usr/bin/python3
"""Prints what a stored message holds, one line each: the decoded From, To, Cc
and Subject headers, then every part depth first as
"<indent>type|Content-ID|disposition|filename|payload in hex" (leaves) or
"<indent>type" (multiparts)."""
import email
import email.policy
import sys

with open(sys.argv[1], "rb") as f:
    msg = email.message_from_binary_file(f, policy=email.policy.default)
for name in ("From", "To", "Cc", "Bcc", "Subject"):
    if msg[name] is not None:
        print("%s: %s" % (name, msg[name]))


def walk(part, depth):
    indent = "  " * depth
    if part.is_multipart():
        print(indent + part.get_content_type())
        for sub in part.iter_parts():
            walk(sub, depth + 1)
        return
    payload = part.get_payload(decode=True) or b""
    print("%s%s|%s|%s|%s|%s" % (indent, part.get_content_type(), part.get("Content-ID", ""),
                                part.get_content_disposition() or "", part.get_filename() or "",
                                payload.hex()))


walk(msg, 0)
