#!/usr/bin/env python3
"""Who writes each piece of the server's state, read from the compiler's AST.

For every field of a struct declared in src/ (and every mutable global there)
it lists the units that write it: assignments, compound assignments, ++ and
--, a field passed by non-const reference, its address (or its array) passed
as a non-const pointer or kept in a non-const pointer variable, memset/memcpy
and the like. A unit is a source file with its header (src/client/output.cpp
and .h are client/output). A field is named by its path from the record a
pointer reaches (c->tx.out_len is client_info.tx.out_len); a local object's
fields are nobody's; a field of record type written whole counts for each
field in it, and an object cleared whole through a pointer (a table's slot)
as 'R.*'. Besides it reads the #include "..." graph for cycles between files
(and shows the units that depend on each other), the calls between units for
circles (a unit that calls one that calls back into it), counts the places that call
close() and finds the largest file.

    tools/owners.py [--build DIR] [--src DIR] [--allow FILE] [--fields] [-j N]

--build DIR takes the commands of DIR/compile_commands.json (the top
CMakeLists exports them); without it each file of src/ is read with
-std=c++20 -Isrc. --fields prints every field with its writers.

Exit status: 0 clean; 1 a field or global with writers in two units that the
allow-list (tools/owners.allow) does not name, an allow-list line that names
more units than write its field, an include cycle, a call circle, or a unit that includes
the main unit's header; 2 the tool itself failed (clang's error, a malformed
allow-list line); 77 no clang (the test is skipped).
"""

import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CAST_KINDS = {'ParenExpr', 'ImplicitCastExpr', 'CStyleCastExpr', 'CXXStaticCastExpr',
              'CXXReinterpretCastExpr', 'CXXConstCastExpr', 'CXXFunctionalCastExpr',
              'MaterializeTemporaryExpr', 'ExprWithCleanups'}
ASSIGN_OPS = {'operator=', 'operator+=', 'operator-=', 'operator*=', 'operator/=',
              'operator%=', 'operator&=', 'operator|=', 'operator^=', 'operator<<=',
              'operator>>=', 'operator++', 'operator--'}
FUNC_KINDS = {'FunctionDecl', 'CXXMethodDecl', 'CXXConstructorDecl', 'CXXDestructorDecl',
              'CXXConversionDecl'}
RECORD_KINDS = {'CXXRecordDecl', 'RecordDecl'}
MAIN_HEADER = 'dvbsu.h'   # the main unit's: no other unit includes it


def find_clang():
    for name in ('clang++-14', 'clang++'):
        path = shutil.which(name)
        if path:
            return path
    return None


def unit_of(rel):
    """src-relative path -> unit name (the path without its extension)."""
    return os.path.splitext(rel)[0]


def type_name(qual):
    """A field's or pointer's type text -> the bare record name it names, if any."""
    t = re.sub(r'\b(const|volatile|struct|class|union)\b', '', qual)
    t = re.sub(r'\[[^\]]*\]', '', t)
    return t.strip()


def has_kind(node, kind):
    """True when node or a node below it is of this kind."""
    return node.get('kind') == kind or any(has_kind(c, kind) for c in node.get('inner', []))


def const_pointee(qual):
    """True when a pointer type's pointee is const ('const char *')."""
    head = qual.rsplit('*', 1)[0]
    return re.search(r'\bconst\b', head) is not None


class Reader:
    """Walks one translation unit's JSON AST, in the order clang printed it
    (clang leaves out a location's file and line when they repeat)."""

    def __init__(self, src_root, out):
        self.src_root = src_root
        self.out = out          # shared results (see Results)
        self.file = None
        self.line = None
        self.col = None
        self.fields = {}        # FieldDecl id -> field key
        self.field_rec = {}     # FieldDecl id -> record key of its type, if a record
        self.rec_by_name = {}   # record name -> record key
        self.vars = {}          # VarDecl id -> 'local' | 'ref' | global key
        self.funcs = {}         # function id -> (name, in src, [param types], src file)
        self.methods_const = set()
        self.anon = 0           # depth of anonymous namespaces

    # Locations -----------------------------------------------------------
    def scan(self, v):
        """Follows every location in v, in print order."""
        if isinstance(v, dict):
            for k, x in v.items():
                if k == 'file':
                    self.file = x
                elif k == 'line':
                    self.line = x
                elif k == 'col':
                    self.col = x
                elif k == 'includedFrom':
                    continue
                elif isinstance(x, (dict, list)):
                    self.scan(x)
        elif isinstance(v, list):
            for x in v:
                self.scan(x)

    def rel(self, path):
        """The src-relative path of a file clang names, or None outside src/."""
        if path is None:
            return None
        full = os.path.normpath(os.path.join(self.cwd, path))
        if full.startswith(self.src_root + os.sep):
            return os.path.relpath(full, self.src_root)
        return None

    # Walk ------------------------------------------------------------------
    def run(self, tree, cwd):
        self.cwd = cwd
        sys.setrecursionlimit(20000)
        self.visit(tree, None, [])

    def visit(self, n, func, recs):
        pos = None
        for k, v in n.items():
            if k == 'inner':
                continue
            if k == 'loc':
                self.scan(v)
                pos = (self.file, self.line, self.col)
            elif k == 'range':
                self.scan(v.get('begin', {}))
                if pos is None:
                    pos = (self.file, self.line, self.col)
                self.scan(v.get('end', {}))
            elif isinstance(v, (dict, list)):
                self.scan(v)
        if pos is None:
            pos = (self.file, self.line, self.col)
        kind = n.get('kind')
        rel = self.rel(pos[0])
        inner = n.get('inner', [])
        if kind == 'NamespaceDecl' and not n.get('name'):
            self.anon += 1
            for c in inner:
                self.visit(c, func, recs)
            self.anon -= 1
            return

        if kind in RECORD_KINDS and not n.get('isImplicit'):
            name = n.get('name') or '(anon)'
            parent = recs[-1] if recs else None
            key = (parent + '::' + name) if parent else name
            if rel is not None and rel.endswith('.cpp'):
                key = key + '@' + unit_of(rel) if not parent else key
            if n.get('name'):
                self.rec_by_name[n['name']] = key
            if rel is not None and n.get('completeDefinition'):
                self.out.add_record(key, rel, pos[1])
            for c in inner:
                self.visit(c, func, recs + [key])
            return
        if kind == 'FieldDecl' and recs and rel is not None:
            key = recs[-1] + '.' + n.get('name', '?')
            self.fields[n['id']] = key
            t = n.get('type', {})
            target = self.rec_by_name.get(type_name(t.get('desugaredQualType', t.get('qualType', ''))))
            if target:
                self.field_rec[n['id']] = target
            self.out.add_field(key, recs[-1], rel, pos[1], target)
        elif kind in ('VarDecl', 'ParmVarDecl'):
            qual = n.get('type', {}).get('qualType', '')
            is_ref = qual.rstrip().endswith('&')
            if kind == 'ParmVarDecl' or (func is not None and n.get('storageClass') != 'static'):
                self.vars[n['id']] = 'ref' if is_ref else 'local'
                rec = self.rec_by_name.get(type_name(qual))
                if rec and not is_ref and '*' not in qual and rel is not None:
                    self.out.value_types.add(rec)
            elif rel is not None and not qual.startswith('const ') and not n.get('constexpr') \
                    and not is_ref:
                # One key for a global however many units declare it; one
                # of internal linkage is its unit's own.
                key = n.get('name', '?')
                if func is not None:
                    key += '@' + func + '@' + unit_of(rel)
                elif n.get('storageClass') == 'static' or self.anon:
                    key += '@' + unit_of(rel)
                rec = self.rec_by_name.get(type_name(qual))
                self.vars[n['id']] = ('global', key, rec)
                self.out.add_global(key, rel, pos[1], rec)
        if kind in FUNC_KINDS and n.get('isImplicit'):
            return
        if kind in FUNC_KINDS:
            params = [c.get('type', {}).get('qualType', '') for c in inner
                      if c.get('kind') == 'ParmVarDecl']
            self.funcs[n['id']] = (n.get('name', '?'), rel is not None, params, rel)
            if kind == 'CXXMethodDecl' and n.get('type', {}).get('qualType', '').rstrip().endswith('const'):
                self.methods_const.add(n['id'])
            has_body = any(c.get('kind') == 'CompoundStmt' for c in inner)
            if has_body:
                for c in inner:
                    self.visit(c, n.get('name', '?'), recs)
                return

        if rel is not None and func is not None:
            self.event(kind, n, inner, (rel, pos[1], pos[2]), func)
        for c in inner:
            self.visit(c, func, recs)

    # Writes ----------------------------------------------------------------
    def event(self, kind, n, inner, where, func):
        op = n.get('opcode')
        if kind == 'BinaryOperator' and op == '=' and inner:
            self.write(self.lvalue(inner[0]), where, func)
            if len(inner) > 1:
                self.pointer_taken(n, inner[1], where, func)
        elif kind == 'VarDecl' and n.get('init') and inner:
            self.pointer_taken(n, inner[-1], where, func)
        elif kind == 'CompoundAssignOperator' and inner:
            self.write(self.lvalue(inner[0]), where, func)
        elif kind == 'UnaryOperator' and op in ('++', '--') and inner:
            self.write(self.lvalue(inner[0]), where, func)
        elif kind == 'CXXOperatorCallExpr' and len(inner) >= 2:
            if self.callee_name(inner[0]) in ASSIGN_OPS:
                self.write(self.lvalue(inner[1]), where, func)
        elif kind == 'CXXMemberCallExpr' and inner:
            m = self.strip(inner[0])
            if m.get('kind') == 'MemberExpr' and m.get('referencedMemberDecl') not in self.methods_const:
                base = m.get('inner', [{}])[0]
                if not m.get('isArrow'):
                    self.write(self.lvalue(base), where, func)
        if kind == 'CallExpr' and inner:
            self.call(inner, where, func)

    def call(self, inner, where, func):
        callee = self.strip(inner[0])
        decl = callee.get('referencedDecl', {}) if callee.get('kind') == 'DeclRefExpr' else {}
        name, in_src, params, home = self.funcs.get(decl.get('id'), (decl.get('name', '?'), True, [], None))
        if name == 'close' and not in_src:
            self.out.add_close(where, func)
        elif in_src:
            self.out.calls.setdefault(name, set()).add(where)
            # The callee's unit is that of the declaration the call names (its header).
            if home and unit_of(home) != unit_of(where[0]):
                self.out.unit_calls.setdefault((unit_of(where[0]), unit_of(home)), set()).add(name)
        for i, arg in enumerate(inner[1:]):
            # What a variadic call takes past its parameters is read (printf's
            # strings), unless the function is a scanf.
            if i >= len(params) and params and 'scanf' not in name:
                continue
            param = params[i] if i < len(params) else ''
            if param.rstrip().endswith('&') and not param.rstrip().endswith('&&') \
                    and not param.startswith('const '):
                t = self.lvalue(arg)
                if t and (not in_src or t[0] != 'field' or not t[2]):
                    self.write(t, where, func)
                continue
            qual = arg.get('type', {}).get('qualType', '')
            if '*' not in qual or const_pointee(qual):
                continue
            t = self.pointee(arg)
            if not t:
                continue
            # A record handed to one of our functions is written there, and
            # the fields it writes are counted in its own unit.
            if in_src and (t[0] == 'record' or t[2]):
                continue
            # memset(&c->first, 0, sizeof *c - offsetof(...)) clears the
            # record from that field on: the record is written whole.
            if not in_src and t[0] == 'field' and len(inner) > 2 and has_kind(inner[-1], 'OffsetOfExpr'):
                t = ('record', t[1].split('.', 1)[0], None)
            self.write(t, where, func)

    def pointer_taken(self, n, init, where, func):
        """A non-const pointer to a field's bytes kept in a variable: what is
        written through it is the field, so taking it counts as writing it.
        A pointer to a record is followed where its fields are written."""
        qual = n.get('type', {}).get('qualType', '')
        if not qual.rstrip().endswith('*') or const_pointee(qual):
            return
        t = self.pointee(init)
        if t and t[0] == 'field' and not t[2]:
            self.write(t, where, func)

    def callee_name(self, e):
        e = self.strip(e)
        return e.get('referencedDecl', {}).get('name') if e.get('kind') == 'DeclRefExpr' else None

    def strip(self, e):
        while e.get('kind') in CAST_KINDS and e.get('inner'):
            e = e['inner'][0]
        return e

    def lvalue(self, e):
        """What writing the lvalue e writes: ('field', key, record) for a field
        (record: the key of its type when it is a record), ('record', key) for
        a whole object reached through a pointer, ('global', key, record); None
        for a local object or what cannot be told."""
        e = self.strip(e)
        k = e.get('kind')
        inner = e.get('inner', [])
        if k == 'ArraySubscriptExpr' and inner:
            base = inner[0]
            if base.get('kind') == 'ImplicitCastExpr' and base.get('castKind') == 'ArrayToPointerDecay':
                return self.lvalue(base['inner'][0])
            return self.pointee(base)
        if k == 'CXXOperatorCallExpr' and len(inner) >= 2 and self.callee_name(inner[0]) == 'operator[]':
            return self.lvalue(inner[1])
        if k == 'MemberExpr':
            return self.member_path(e)
        if k == 'DeclRefExpr':
            v = self.vars.get(e.get('referencedDecl', {}).get('id'))
            if isinstance(v, tuple):
                # A table of records is named by its record, as a pointer
                # into it is; written whole, it is cleared by its owner.
                return ('record', v[2], None) if v[2] else ('global', v[1], None)
            return None
        if k == 'UnaryOperator' and e.get('opcode') == '*' and inner:
            return self.pointee(inner[0])
        return None

    def pointee(self, p):
        """What writing through the pointer expression p writes."""
        q = self.strip(p)
        k = q.get('kind')
        inner = q.get('inner', [])
        if k == 'UnaryOperator' and q.get('opcode') == '&' and inner:
            return self.lvalue(inner[0])
        if k == 'BinaryOperator' and q.get('opcode') in ('+', '-') and inner:
            return self.pointee(inner[0])
        qual = q.get('type', {}).get('qualType', '')
        if qual.rstrip().endswith(']'):
            return self.lvalue(q)
        if qual.rstrip().endswith('*') and not const_pointee(qual):
            rec = self.rec_by_name.get(type_name(qual.rsplit('*', 1)[0]))
            if rec:
                return ('record', rec, None)
        return None

    def member_path(self, e):
        """('field', PATH, record) for a member access: PATH runs from the
        record (or global) the access starts from through the fields taken
        by '.', so c->tx.out_len is client_info.tx.out_len; None when it
        starts from a local object."""
        fid = e.get('referencedMemberDecl')
        if fid not in self.fields:
            # A field of the C library's (fd_set's bits): its object is written.
            base = e.get('inner', [{}])[0]
            return self.pointee(base) if e.get('isArrow') else self.lvalue(base)
        leaf_rec = self.field_rec.get(fid)
        names = []
        while True:
            fkey = self.fields.get(fid)
            if fkey is None:
                return None
            names.append(fkey.rsplit('.', 1)[1])
            if e.get('isArrow') or not e.get('inner'):
                root = fkey.rsplit('.', 1)[0]
                break
            b = self.strip(e['inner'][0])
            while b.get('kind') == 'ArraySubscriptExpr' and b.get('inner') and \
                    b['inner'][0].get('castKind') == 'ArrayToPointerDecay':
                b = self.strip(b['inner'][0]['inner'][0])
            if b.get('kind') == 'MemberExpr' and b.get('referencedMemberDecl') in self.fields:
                e, fid = b, b['referencedMemberDecl']
                continue
            if b.get('kind') == 'DeclRefExpr':
                v = self.vars.get(b.get('referencedDecl', {}).get('id'))
                if v == 'local':
                    return None
                if isinstance(v, tuple):
                    root = v[2] or v[1]
                    break
            root = fkey.rsplit('.', 1)[0]
            break
        return ('field', root + '.' + '.'.join(reversed(names)), leaf_rec)

    def write(self, t, where, func):
        if t:
            self.out.add_write(t, where, func)


class Results:
    def __init__(self):
        self.records = {}   # key -> (file, line)
        self.fields = {}    # key -> (record, file, line, type record)
        self.globals = {}   # key -> (file, line)
        self.writes = {}    # (kind, key) -> {(file, line, col): func}
        self.closes = {}    # (file, line, col) -> func
        self.calls = {}     # our function's name -> {(file, line, col)} it is called at
        self.unit_calls = {}  # (calling unit, called unit) -> {names of the functions called}
        self.write_rec = {}  # written path -> the record its field holds
        self.value_types = set()  # records that functions also hold as locals

    def add_record(self, key, rel, line):
        self.records.setdefault(key, (rel, line))

    def add_field(self, key, rec, rel, line, target):
        self.fields.setdefault(key, (rec, rel, line, target))

    def add_global(self, key, rel, line, target):
        self.globals.setdefault(key, (rel, line, target))

    def add_write(self, t, where, func):
        self.writes.setdefault((t[0], t[1]), {})[where] = func
        if len(t) > 2 and t[2]:
            self.write_rec[t[1]] = t[2]

    def add_close(self, where, func):
        self.closes[where] = func

    def merge(self, o):
        for k, v in o.records.items():
            self.records.setdefault(k, v)
        for k, v in o.fields.items():
            self.fields.setdefault(k, v)
        for k, v in o.globals.items():
            self.globals.setdefault(k, v)
        for k, v in o.writes.items():
            self.writes.setdefault(k, {}).update(v)
        self.closes.update(o.closes)
        for k, v in o.calls.items():
            self.calls.setdefault(k, set()).update(v)
        for k, v in o.unit_calls.items():
            self.unit_calls.setdefault(k, set()).update(v)
        self.write_rec.update(o.write_rec)
        self.value_types |= o.value_types

    def leaf_writers(self):
        """path -> {unit: [(file, line, func)]}. A write of a field of record
        type counts for every field in it; an object written whole through a
        pointer counts as 'R.*'. A record held in one field only (by no
        global, and by no function as a local) is named by that field:
        client_out.out_len is client_info.tx.out_len."""
        by_rec = {}
        homes = {}
        for key, (rec, _, _, target) in self.fields.items():
            by_rec.setdefault(rec, []).append(key.rsplit('.', 1)[1])
            if target:
                homes.setdefault(target, []).append(key)
        for key, (_, _, target) in self.globals.items():
            if target:
                homes.setdefault(target, []).append(key)

        def home(path):
            for _ in range(16):
                rec, _, rest = path.partition('.')
                where = homes.get(rec, [])
                if len(where) != 1 or where[0] in self.globals or rec in self.value_types:
                    return path
                path = where[0] + ('.' + rest if rest else '')
            return path

        self.home = home
        out = {}

        def add(path, where, func):
            out.setdefault(home(path), {}).setdefault(unit_of(where[0]), []).append(
                (where[0], where[1], func))

        def expand(path, rec, where, func, depth):
            for name in by_rec.get(rec, []):
                add(path + '.' + name, where, func)
                target = self.fields[rec + '.' + name][3]
                if target and depth < 8:
                    expand(path + '.' + name, target, where, func, depth + 1)

        for (kind, key), sites in self.writes.items():
            for where, func in sites.items():
                if kind == 'record':
                    add(key + '.*', where, func)
                    continue
                add(key, where, func)
                target = self.write_rec.get(key)
                if target:
                    expand(key, target, where, func, 0)
        return out


def display(key):
    """A record or field key as the report shows it."""
    return re.sub(r'@[\w/]+', '', key).replace('::', '.')


# Include graph ---------------------------------------------------------------
def src_files(src_root):
    out = []
    for d, _, files in os.walk(src_root):
        for f in files:
            if f.endswith(('.cpp', '.h')):
                out.append(os.path.relpath(os.path.join(d, f), src_root))
    return sorted(out)


def include_graph(src_root, files):
    """file -> [files it includes with #include "..."], src-relative."""
    graph = {}
    pat = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
    for rel in files:
        edges = []
        with open(os.path.join(src_root, rel), encoding='utf-8', errors='replace') as fh:
            for line in fh:
                m = pat.match(line)
                if not m:
                    continue
                for cand in (os.path.join(os.path.dirname(rel), m.group(1)), m.group(1)):
                    cand = os.path.normpath(cand)
                    if os.path.exists(os.path.join(src_root, cand)):
                        edges.append(cand)
                        break
        graph[rel] = edges
    return graph


def cycles(graph):
    """The strongly connected components of more than one node (or with a
    self edge), each sorted: Tarjan's walk, iterative."""
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]
    for root in sorted(graph):
        if root in index:
            continue
        work = [(root, iter(graph.get(root, [])))]
        index[root] = low[root] = counter[0]
        counter[0] += 1
        stack.append(root)
        on.add(root)
        while work:
            node, it = work[-1]
            nxt = next(it, None)
            if nxt is not None:
                if nxt not in index:
                    index[nxt] = low[nxt] = counter[0]
                    counter[0] += 1
                    stack.append(nxt)
                    on.add(nxt)
                    work.append((nxt, iter(graph.get(nxt, []))))
                elif nxt in on:
                    low[node] = min(low[node], index[nxt])
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    w = stack.pop()
                    on.discard(w)
                    comp.append(w)
                    if w == node:
                        break
                if len(comp) > 1 or node in graph.get(node, []):
                    out.append(sorted(comp))
    return sorted(out)


# Allow-list --------------------------------------------------------------------
def read_allow(path):
    """'field KEY UNIT UNIT... -- reason' lines; a line without its reason
    is an error."""
    allow = {'field': {}, 'pending': set()}
    if not path or not os.path.exists(path):
        return allow
    with open(path, encoding='utf-8') as fh:
        for no, line in enumerate(fh, 1):
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            body, sep, reason = line.partition(' -- ')
            words = body.split()
            if not sep or not reason.strip() or len(words) < 3 or words[0] != 'field':
                print('%s:%d: want "field KEY UNIT... -- reason"' % (path, no), file=sys.stderr)
                sys.exit(2)
            allow['field'][words[1]] = set(words[2:])
            if reason.strip().startswith('pending:'):
                allow['pending'].add(words[1])
    return allow


# Running clang -----------------------------------------------------------------
def commands(build, src_root, clang):
    """[(file, cwd, argv)] for every .cpp of src/, one command each."""
    wanted = {}
    if build:
        with open(os.path.join(build, 'compile_commands.json'), encoding='utf-8') as fh:
            db = json.load(fh)
        for e in db:
            full = os.path.normpath(os.path.join(e['directory'], e['file']))
            if not full.startswith(src_root + os.sep):
                continue
            argv = e['arguments'] if 'arguments' in e else shlex.split(e['command'])
            # The server's own build of a file rather than the library's.
            if full in wanted and '-DDVBSU_NO_MAIN' in argv:
                continue
            wanted[full] = (e['directory'], argv)
    out = []
    for rel in src_files(src_root):
        if not rel.endswith('.cpp'):
            continue
        full = os.path.join(src_root, rel)
        cwd, argv = wanted.get(full, (ROOT, ['c++', '-std=c++20', '-I' + src_root, '-c', full]))
        keep = [clang]
        skip = False
        for a in argv[1:]:
            if skip:
                skip = False
                continue
            if a in ('-o', '-MF', '-MT', '-MQ'):
                skip = True
                continue
            if a in ('-c', '-MD', '-MMD') or a.startswith('-W') or a.startswith('-o'):
                continue
            keep.append(a)
        keep += ['-fsyntax-only', '-w', '-Qunused-arguments', '-Xclang', '-ast-dump=json']
        out.append((rel, cwd, keep))
    return out


def read_unit(job, src_root):
    rel, cwd, argv = job
    p = subprocess.run(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if p.returncode != 0:
        return rel, None, p.stderr.decode(errors='replace')
    res = Results()
    Reader(src_root, res).run(json.loads(p.stdout), cwd)
    return rel, res, None


# Report ----------------------------------------------------------------------------
def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n')[0])
    ap.add_argument('--build', help='a build folder with compile_commands.json')
    ap.add_argument('--src', default=os.path.join(ROOT, 'src'))
    ap.add_argument('--allow', default=os.path.join(ROOT, 'tools', 'owners.allow'))
    ap.add_argument('--fields', action='store_true', help='print every field and its writers')
    ap.add_argument('-j', type=int, default=min(8, os.cpu_count() or 1))
    args = ap.parse_args()
    src_root = os.path.abspath(args.src)

    clang = find_clang()
    if not clang:
        print('owners: no clang++ found; nothing read')
        return 77
    allow = read_allow(args.allow)
    jobs = commands(args.build, src_root, clang)
    res = Results()
    failed = False
    with ProcessPoolExecutor(max_workers=max(1, args.j)) as pool:
        for rel, r, err in pool.map(read_unit, jobs, [src_root] * len(jobs)):
            if r is None:
                print('owners: clang failed on %s:\n%s' % (rel, err), file=sys.stderr)
                failed = True
            else:
                res.merge(r)
    if failed:
        return 2

    status = 0
    files = src_files(src_root)
    sizes = {}
    for rel in files:
        with open(os.path.join(src_root, rel), 'rb') as fh:
            sizes[rel] = fh.read().count(b'\n')
    largest = max(sizes, key=lambda f: (sizes[f], f))
    writers = res.leaf_writers()
    print('owners: %d files of src/ (%d lines), %d records, %d fields, %d mutable globals'
          % (len(files), sum(sizes.values()), len(res.records), len(res.fields), len(res.globals)))
    print('largest file: src/%s (%d lines)' % (largest, sizes[largest]))

    close_funcs = sorted({(w[0], f) for w, f in res.closes.items()})
    print('close() calls: %d, in %d functions' % (len(res.closes), len(close_funcs)))
    for w, f in sorted(res.closes.items()):
        print('  src/%s:%d %s' % (w[0], w[1], f))
    callers = [(f, len(res.calls.get(f, ()))) for f in sorted({f for _, f in close_funcs})]
    print('  the functions that call close(), with the places that call them: '
          + ', '.join('%s %d' % c for c in callers))

    graph = include_graph(src_root, files)
    file_cycles = cycles(graph)
    ugraph = {}
    for f, edges in graph.items():
        u = unit_of(f)
        ugraph.setdefault(u, set()).update(unit_of(e) for e in edges if unit_of(e) != u)
    unit_cycles = cycles({u: sorted(e) for u, e in ugraph.items()})
    # Units that include each other's headers are shown, not refused: the
    # calls between them are not circles of includes.
    print('include cycles: %d between files; units that depend on each other: %d groups'
          % (len(file_cycles), len(unit_cycles)))
    for c in file_cycles:
        print('  files: ' + ' '.join(c))
        status = 1
    for c in unit_cycles:
        print('  units: ' + ' '.join(c))
    # A unit that calls one that (through others) calls back into it: the
    # files are no longer layered, so each circle fails with the calls in it.
    cgraph = {}
    for (a, b) in res.unit_calls:
        cgraph.setdefault(a, set()).add(b)
    call_cycles = cycles({u: sorted(e) for u, e in cgraph.items()})
    print('call circles between units: %d' % len(call_cycles))
    for c in call_cycles:
        print('  calls: ' + ' '.join(c))
        for a in c:
            for b in c:
                if (a, b) in res.unit_calls:
                    print('    %s -> %s: %s' % (a, b, ', '.join(sorted(res.unit_calls[(a, b)]))))
        status = 1
    main_users = sorted(f for f, edges in graph.items()
                        if MAIN_HEADER in edges and unit_of(f) != unit_of(MAIN_HEADER))
    for f in main_users:
        print('  src/%s reaches back into the main unit (%s)' % (f, MAIN_HEADER))
        status = 1

    shared = {k: v for k, v in writers.items() if len(v) > 1}
    bad = []
    for key in sorted(shared):
        units = set(shared[key])
        allowed = allow['field'].get(display(key))
        if allowed is None or not units <= allowed:
            bad.append(key)
    pending = [k for k in shared if k not in bad and display(k) in allow['pending']]
    print('fields and globals written: %d; by more than one unit: %d (%d meant, %d pending, %d new)'
          % (len(writers), len(shared), len(shared) - len(bad) - len(pending), len(pending), len(bad)))
    for key in sorted(shared):
        tag = ' (NEW)' if key in bad else ' (pending)' if key in pending else ' (meant)'
        print('  %s%s' % (display(key), tag))
        for u in sorted(shared[key]):
            sites = sorted(set(shared[key][u]))
            print('    %s: %s' % (u, ', '.join('src/%s:%d %s' % s for s in sites[:4])
                                  + (' ...' if len(sites) > 4 else '')))
    if bad:
        status = 1
    # An entry that names more units than write the field would let one of
    # them come back unseen: it is to be narrowed or taken out.
    found = {display(k): set(v) for k, v in shared.items()}
    for k, units in sorted(allow['field'].items()):
        extra = units - found.get(k, set())
        if k not in found:
            print('  %s: no longer written by two units; take its line out of the allow-list' % k)
            status = 1
        elif extra:
            print('  %s: %s no longer write it; take them out of its allow-list line'
                  % (k, ' '.join(sorted(extra))))
            status = 1

    if args.fields:
        print('every field and global with its writers:')
        names = set(writers) | {res.home(k) for k in res.fields}
        names |= {k for k, (_, _, t) in res.globals.items() if not t}
        names = sorted(names, key=display)
        for key in names:
            units = sorted(writers.get(key, {}))
            print('  %s: %s' % (display(key), ' '.join(units) if units else '-'))
    return status


if __name__ == '__main__':
    sys.exit(main())
