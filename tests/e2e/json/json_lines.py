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

A whole machine can hold hundreds of thousands of open files, and the
validator takes about a millisecond a line, so each line is validated in a
reduced form that the schema judges exactly as it judges the line: a
string keeps its value only under a key that some enum or const of the
schema constrains (else it becomes ""), and an integer becomes the
representative of its interval between the schema's minimum and maximum
bounds. Lines with the same reduced form are validated once. The schema
is checked to use no keyword beyond those this reduction models, and the
first lines are validated as they are as well.
"""
import json
import sys

# The schema keywords the reduction models; any other fails the run.
MODELLED = {"$schema", "$id", "title", "description", "$defs", "$ref", "oneOf", "type",
            "properties", "required", "additionalProperties", "enum", "const", "minimum",
            "maximum"}
FULL_LINES = 2000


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


def schema_facts(schema):
    """The property names whose values an enum or const constrains, and
    the integer bounds, of the whole schema."""
    keys, bounds = set(), set()

    def constrained(node):
        if not isinstance(node, dict):
            return False
        if "enum" in node or "const" in node:
            return True
        ref = node.get("$ref")
        if ref:
            return constrained(schema["$defs"][ref.split("/")[-1]])
        return False

    def walk(node):
        if isinstance(node, list):
            for item in node:
                walk(item)
            return
        if not isinstance(node, dict):
            return
        unknown = set(node) - MODELLED
        if unknown:
            sys.exit("json_lines.py: the schema uses %s, which the reduction does not model"
                     % ", ".join(sorted(unknown)))
        for bound in ("minimum", "maximum"):
            if bound in node:
                if not isinstance(node[bound], int):
                    sys.exit("json_lines.py: a bound that is not an integer")
                bounds.add(node[bound])
        for name, sub in node.get("properties", {}).items():
            if constrained(sub):
                keys.add(name)
            walk(sub)
        for key in ("$defs",):
            for sub in node.get(key, {}).values():
                walk(sub)
        for sub in node.get("oneOf", []):
            walk(sub)

    walk(schema)
    return keys, sorted(bounds)


def reduce(value, key, keys, bounds):
    if isinstance(value, dict):
        return {k: reduce(v, k, keys, bounds) for k, v in value.items()}
    if isinstance(value, list):
        return [reduce(v, key, keys, bounds) for v in value]
    if isinstance(value, bool) or value is None:
        return value
    if isinstance(value, str):
        return value if key in keys else ""
    if isinstance(value, int):
        if not bounds or value in bounds:
            return value
        if value < bounds[0]:
            return bounds[0] - 1
        if value > bounds[-1]:
            return bounds[-1] + 1
        below = max(b for b in bounds if b < value)
        return below + 1
    return value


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
        keys, bounds = schema_facts(schema)
        seen = set()
        count = 0
        for number, raw, obj in lines():
            forms = [reduce(obj, None, keys, bounds)]
            if number <= FULL_LINES:
                forms.append(obj)
            for form in forms:
                signature = json.dumps(form, sort_keys=True)
                if signature in seen:
                    continue
                error = jsonschema.exceptions.best_match(validator.iter_errors(form))
                if error is not None:
                    sys.stderr.write("line %d does not validate: %s at %s\n%r\n" %
                                     (number, error.message, "/".join(map(str, error.path)), raw))
                    sys.exit(1)
                if form is forms[0]:
                    seen.add(signature)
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
