#!/usr/bin/env python3
"""Reads vexa --json output (JSON Lines) on standard input with Python's own
JSON parser, for the end-to-end tests.

  json_lines.py validate SCHEMA   every line must parse and validate against
                                  the JSON Schema document SCHEMA; prints the
                                  number of lines; exit 1 on the first bad line
                                  (the line and the reason on standard error),
                                  77 when python3-jsonschema is missing
  json_lines.py flat              every line must parse; prints each object
                                  flattened, one "KEY TYPE VALUE" line per key
                                  (tab-separated; nested keys joined with "."),
                                  and "-" after each object. TYPE is null,
                                  bool, int, float, str or object; a str value
                                  is the hexadecimal of its bytes, encoded back
                                  with the surrogateescape handler.
"""
import json
import sys


def lines():
    data = sys.stdin.buffer.read()
    if data and not data.endswith(b"\n"):
        sys.exit("output does not end with a line end")
    for number, raw in enumerate(data.split(b"\n")[:-1], 1):
        try:
            text = raw.decode("utf-8")  # JSON text must be UTF-8
            yield number, raw, json.loads(text)
        except ValueError as e:
            sys.stderr.write("line %d does not parse: %s\n%r\n" % (number, e, raw))
            sys.exit(1)


def flatten(prefix, value, out):
    if value is None:
        out.append("%s\tnull\t" % prefix)
    elif isinstance(value, bool):
        out.append("%s\tbool\t%s" % (prefix, "true" if value else "false"))
    elif isinstance(value, int):
        out.append("%s\tint\t%d" % (prefix, value))
    elif isinstance(value, float):
        out.append("%s\tfloat\t%r" % (prefix, value))
    elif isinstance(value, str):
        out.append("%s\tstr\t%s" % (prefix, value.encode("utf-8", "surrogateescape").hex()))
    elif isinstance(value, dict):
        out.append("%s\tobject\t" % prefix)
        for k, v in value.items():
            flatten(prefix + "." + k if prefix else k, v, out)
    else:
        sys.exit("unexpected JSON value in %s: %r" % (prefix, value))


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "validate":
        try:
            import jsonschema
        except ImportError:
            print("python3-jsonschema is not installed")
            sys.exit(77)
        with open(sys.argv[2]) as f:
            schema = json.load(f)
        cls = jsonschema.validators.validator_for(schema)
        cls.check_schema(schema)
        validator = cls(schema)
        count = 0
        for number, raw, obj in lines():
            errors = sorted(validator.iter_errors(obj), key=lambda e: list(e.path))
            if errors:
                sys.stderr.write("line %d does not validate: %s\n%r\n" %
                                 (number, errors[0].message, raw))
                sys.exit(1)
            count += 1
        print(count)
    elif len(sys.argv) == 2 and sys.argv[1] == "flat":
        out = []
        for _, _, obj in lines():
            if not isinstance(obj, dict):
                sys.exit("a line is not an object")
            flatten("", obj, out)
            out.append("-")
        sys.stdout.write("".join(line + "\n" for line in out))
    else:
        sys.exit(__doc__)


main()
