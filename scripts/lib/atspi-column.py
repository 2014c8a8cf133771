#!/usr/bin/python3
"""Reads a file manager's list view as a screen reader does, through AT-SPI.

    atspi-column.py APPLICATION HEADER

Prints one line per row of the list view: the file's name, a tab, and what the
accessibility tree says in the column titled HEADER (empty when the cell has no
text). GTK 3 file managers (Nemo, Caja) expose the view as a tree table whose cells
follow its column headers row by row; GTK 4 (GNOME Files) as a column view whose
rows hold one cell per column, each with a label, below a row of the columns' titles
(GTK 4.8 names an accessible that has no name after its class: an empty label reads
"GtkLabel"; GTK 4.18 names the view "Content View", as GNOME Files 48 calls it).
Exits 1 when the application or its view is not found, with what was found instead
on stderr.
"""

import sys

import pyatspi


def children(node):
    try:
        return [node.getChildAtIndex(i) for i in range(node.childCount)]
    except Exception:  # a node that went away while it was read
        return []


def role(node):
    try:
        return node.getRoleName()
    except Exception:
        return ""


def descendants(node, depth=0):
    if depth > 40:
        return
    for child in children(node):
        yield child
        yield from descendants(child, depth + 1)


def text_of(node, own=True):
    """The names of a cell (own: GTK 3's cells carry their text) and of what it holds,
    as a reader announces them."""
    names = [node.name] if own and node.name else []
    for child in descendants(node):
        if role(child) in ("label", "table cell", "text") and child.name:
            names.append(child.name)
    return " ".join(names)


def gtk3_rows(table, header):
    headers = [c.name for c in children(table) if role(c) == "table column header"]
    cells = [c for c in children(table) if role(c) == "table cell"]
    if header not in headers or not headers:
        return None
    width, column = len(headers), headers.index(header)
    return [(first_name(cells[i]), text_of(cells[i + column])) for i in range(0, len(cells) - width + 1, width)]


def gtk4_rows(view, header):
    rows = [r for r in descendants(view) if role(r) == "table row"]
    # The titles' row holds one filler a column (GTK 4.8 names each after its class,
    # later ones after the title), each with its label.
    titles = [r for r in rows if children(r) and all(role(c) == "filler" for c in children(r))]
    if not titles:
        return None
    headers = [first_name(c) for c in children(titles[0])]
    if header not in headers:
        return None
    column = headers.index(header)
    result = []
    for row in rows:
        if row in titles:
            continue
        cells = [c for c in children(row) if role(c) == "table cell"]
        if len(cells) == len(headers):
            result.append((first_name(cells[0]), text_of(cells[column], own=False)))
    return result


def first_name(node):
    """A file's name: the first text of its name cell (GTK 4 names the cell itself by
    its widget's class)."""
    for child in descendants(node):
        if role(child) in ("label", "table cell") and child.name:
            return child.name
    return node.name


def main():
    application, header = sys.argv[1], sys.argv[2]
    desktop = pyatspi.Registry.getDesktop(0)
    apps = children(desktop)
    app = next((a for a in apps if a.name == application), None)
    if app is None:
        print("no application %r; AT-SPI shows %r" % (application, [a.name for a in apps]), file=sys.stderr)
        return 1
    for node in descendants(app):
        if role(node) != "tree table":
            continue
        # GTK 4.8 names the view after its class, later ones after the file manager's
        # own name for it: the two layouts are told apart by what they hold.
        rows = gtk3_rows(node, header)
        if rows is None:
            rows = gtk4_rows(node, header)
        if rows is None:
            continue
        for name, cell in rows:
            print("%s\t%s" % (name, cell))
        return 0
    tables = [n for n in descendants(app) if role(n) in ("tree table", "table")]
    print("no list view with a %r column; AT-SPI shows the tables %r" % (header, [(role(n), n.name) for n in tables]),
          file=sys.stderr)
    for table in tables[:1]:
        print("the first table's first nodes: %r" % [(role(n), n.name) for n in list(descendants(table))[:40]],
              file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
