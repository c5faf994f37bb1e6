#!/usr/bin/env python3
"""Checks the local collector's JSON lines with parsers that are not Qt's.

Every line must be one strict JSON object; every request target a URL of
nothing but the characters RFC 3986 allows, with well-formed escapes whose
bytes are UTF-8; every UA form body the same; every big-data body one strict
JSON object (no NaN or Infinity, no key twice).

Usage: checkrecords.py FILE [--no-replacement]
  --no-replacement  no big-data body may hold U+FFFD, which the collector puts
                    where the bytes on the wire were not UTF-8
Prints "ok N" for N good lines, or the problems, and exits 1 on any problem.
"""

import json
import re
import sys
import urllib.parse

URL_CHARS = re.compile(r"[A-Za-z0-9\-._~!$&'()*+,;=:@/?%]*\Z")
BAD_ESCAPE = re.compile(r"%(?![0-9A-Fa-f]{2})")
MAX_SHOWN = 30


def unique_keys(pairs):
    obj = {}
    for key, value in pairs:
        if key in obj:
            raise ValueError("key %r appears twice" % key[:60])
        obj[key] = value
    return obj


def no_constants(name):
    raise ValueError("%s is not JSON" % name)


def strict_json(text):
    return json.loads(text, object_pairs_hook=unique_keys, parse_constant=no_constants)


def check_encoded(text, what, problems):
    """A query string or form body: allowed characters, escapes, UTF-8."""
    if not URL_CHARS.match(text):
        bad = next(c for c in text if not URL_CHARS.match(c))
        problems.append("%s holds %r, which a URL may not" % (what, bad))
        return
    if BAD_ESCAPE.search(text):
        problems.append("%s has a %% without two hex digits after it" % what)
        return
    for pair in text.split("&"):
        for part in pair.split("=", 1):
            raw = urllib.parse.unquote_to_bytes(part.replace("+", " "))
            try:
                raw.decode("utf-8")
            except UnicodeDecodeError as error:
                problems.append("%s decodes to bytes that are not UTF-8: %s" % (what, error))
                return


def check_record(record, where, options, problems):
    if not isinstance(record, dict):
        problems.append("%s is not a JSON object" % where)
        return
    sink = record.get("sink")
    target = record.get("target")
    if not isinstance(target, str) or not target.startswith("/"):
        problems.append("%s: request target %r is not a path" % (where, str(target)[:80]))
        return
    path, _, query = target.partition("?")
    check_encoded(path, where + " path", problems)
    check_encoded(query, where + " query", problems)
    try:
        urllib.parse.urlsplit("http://127.0.0.1" + target)
    except ValueError as error:
        problems.append("%s: target does not parse as a URL: %s" % (where, error))

    body = record.get("rawBody", "")
    if sink == "ua" and record.get("method") == "POST":
        check_encoded(body, where + " form body", problems)
    elif sink == "bigdata":
        try:
            document = strict_json(body)
        except ValueError as error:
            problems.append("%s: body is not strict JSON: %s" % (where, error))
            return
        if not isinstance(document, dict) or not isinstance(document.get("actions"), dict):
            problems.append("%s: body is not a report object with actions" % where)
        if "--no-replacement" in options and "\ufffd" in body:
            problems.append("%s: body held bytes that were not UTF-8" % where)


def main(argv):
    files = [a for a in argv if not a.startswith("--")]
    options = [a for a in argv if a.startswith("--")]
    if len(files) != 1:
        print(__doc__)
        return 2
    problems = []
    good = 0
    with open(files[0], "rb") as stream:
        for number, raw in enumerate(stream, 1):
            where = "line %d" % number
            before = len(problems)
            try:
                record = strict_json(raw.decode("utf-8"))
            except (UnicodeDecodeError, ValueError) as error:
                problems.append("%s is not strict JSON: %s" % (where, error))
                continue
            if isinstance(record, dict):
                where += " (%s, seq %s)" % (record.get("sink"), record.get("seq"))
            check_record(record, where, options, problems)
            good += 1 if len(problems) == before else 0
    if problems:
        for problem in problems[:MAX_SHOWN]:
            print(problem)
        print("%d problems, %d good lines" % (len(problems), good))
        return 1
    print("ok %d" % good)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
