#!/usr/bin/env python3
"""Writes the sample datasets that the module carries: invented graphs with
realistic shapes, from fixed seeds, so every build produces the same bytes.

usage: generate_datasets.py OUTPUT_DIR

The node and relationship counts that an import of these files creates are
fixed below (COUNTS) and match the catalogue in
src/server/server/dataset_loader.cpp; the dataset tests check both agree.
"""

import bisect
import gzip
import io
import itertools
import os
import random
import sys
import tarfile

COUNTS = {
    # name: (nodes, relationships)
    "flights": (13859, 66770),
    "trust": (5881, 35592),
    "epinions": (75879, 508837),
    "email": (1005, 24929),
    "social": (4039, 88234),
    "dblp": (327080, 1794425),
    "citations": (58572, 352807),
    "overflow": (24818, 506550),
}


def gz(data: bytes) -> bytes:
    out = io.BytesIO()
    with gzip.GzipFile(fileobj=out, mode="wb", compresslevel=9, mtime=0) as f:
        f.write(data)
    return out.getvalue()


def write(directory, name, data: bytes):
    path = os.path.join(directory, name)
    tmp = path + ".tmp"
    with open(tmp, "wb") as f:
        f.write(data)
    os.replace(tmp, path)


def heavy_tail_cum(n, rng, alpha=1.1, offset=3.0):
    """Cumulative weights of n items with a power-law popularity, the
    popular items spread over the id range."""
    weights = [1.0 / (r + offset) ** alpha for r in range(n)]
    rng.shuffle(weights)
    return list(itertools.accumulate(weights))


def edges_covering(n, m, rng, alpha=1.1, self_loops=False):
    """m directed edges over the nodes 0..n-1 in which every node occurs and
    degrees are heavy-tailed."""
    assert m >= n
    cum = heavy_tail_cum(n, rng, alpha)
    edges = []
    order = list(range(n))
    rng.shuffle(order)
    # Every node once, attached to a popular one.
    targets = rng.choices(range(n), cum_weights=cum, k=n)
    for a, b in zip(order, targets):
        if a == b and not self_loops:
            b = (b + 1) % n
        edges.append((a, b) if rng.random() < 0.5 else (b, a))
    rest = m - n
    sources = rng.choices(range(n), cum_weights=cum, k=rest)
    dests = rng.choices(range(n), cum_weights=cum, k=rest)
    for a, b in zip(sources, dests):
        if a == b and not self_loops:
            b = (b + 1 + rng.randrange(n - 1)) % n
        edges.append((a, b))
    body = edges[n:]
    rng.shuffle(body)
    head = edges[:n]
    # Interleave so that the covering edges are not all at the front.
    mixed = head + body
    rng.shuffle(mixed)
    return mixed


def edge_list_text(edges, header, times=None):
    lines = [f"# {header}", f"# Nodes: {len({x for e in edges for x in e})} Edges: {len(edges)}"]
    if times is None:
        lines += [f"{a}\t{b}" for a, b in edges]
    else:
        lines += [f"{a} {b} {t}" for (a, b), t in zip(edges, times)]
    return ("\n".join(lines) + "\n").encode()


# ---------------------------------------------------------------------------


def gen_social(out):
    rng = random.Random(0x50C1A1)
    n, m = COUNTS["social"]
    edges = edges_covering(n, m, rng, alpha=0.9)
    write(out, "social.txt.gz", gz(edge_list_text(edges, "Undirected friendships of an invented social circle")))


def gen_epinions(out):
    rng = random.Random(0xE919)
    n, m = COUNTS["epinions"]
    edges = edges_covering(n, m, rng, alpha=1.15)
    write(out, "epinions.txt.gz", gz(edge_list_text(edges, "Directed who-trusts-whom network of an invented review site")))


def gen_overflow(out):
    rng = random.Random(0x0F10)
    n, m = COUNTS["overflow"]
    edges = edges_covering(n, m, rng, alpha=1.2)
    start, end = 1217548800, 1457222400  # 2008-08 .. 2016-03
    times = sorted(rng.randrange(start, end) for _ in edges)
    ids = [i + 1 for i in range(n)]
    edges = [(ids[a], ids[b]) for a, b in edges]
    write(out, "overflow.txt.gz", gz(edge_list_text(edges, "Answer and comment interactions of an invented Q&A site", times)))


def gen_email(out):
    rng = random.Random(0xE4A1)
    n, m = COUNTS["email"]
    departments = 42
    sizes = heavy_tail_cum(departments, rng, alpha=0.8)
    dept = rng.choices(range(departments), cum_weights=sizes, k=n)
    by_dept = {}
    for member, d in enumerate(dept):
        by_dept.setdefault(d, []).append(member)
    activity = heavy_tail_cum(n, rng, alpha=1.0)
    # A few members never write or receive a message.
    silent = set(rng.sample(range(n), 19))
    messages = []
    while len(messages) < m:
        a = rng.choices(range(n), cum_weights=activity)[0]
        if a in silent:
            continue
        if rng.random() < 0.7:
            b = rng.choice(by_dept[dept[a]])
        else:
            b = rng.choices(range(n), cum_weights=activity)[0]
        if b in silent or b == a:
            continue
        messages.append((a, b))
    # Messages to oneself are in the log but create no relationship.
    lines = [f"{a} {b}" for a, b in messages]
    for _ in range(37):
        a = rng.choice([x for x in range(n) if x not in silent][:200])
        lines.insert(rng.randrange(len(lines)), f"{a} {a}")
    write(out, "email_departments.txt.gz", gz(("\n".join(f"{i} {d}" for i, d in enumerate(dept)) + "\n").encode()))
    write(out, "email_messages.txt.gz", gz(("\n".join(lines) + "\n").encode()))


def gen_trust(out):
    rng = random.Random(0x7A57)
    n, m = COUNTS["trust"]
    edges = edges_covering(n, m, rng, alpha=1.05)
    start, end = 1289241600, 1453939200  # 2010-11 .. 2016-01
    lines = []
    for a, b in edges:
        r = rng.random()
        rating = rng.choice([1, 1, 1, 2, 2, 3, 4, 5, 10]) if r < 0.89 else rng.choice([-10, -5, -2, -1])
        t = rng.randrange(start, end)
        stamp = f"{t}.{rng.randrange(10 ** 6):06d}" if rng.random() < 0.3 else str(t)
        lines.append(f"{a + 1},{b + 1},{rating},{stamp}")
    write(out, "trust.csv.gz", gz(("\n".join(lines) + "\n").encode()))


def gen_dblp(out):
    rng = random.Random(0xDB19)
    nodes, rels = COUNTS["dblp"]
    communities = 10000
    authors = nodes - communities
    coauthor = 1049866
    memberships = rels - coauthor
    # Community sizes: a few large venues, many small groups; at least 3.
    raw = [1.0 / (r + 2) ** 0.75 for r in range(communities)]
    scale = (memberships - 3 * communities) / sum(raw)
    sizes = [3 + int(w * scale) for w in raw]
    short = memberships - sum(sizes)
    for i in range(short):
        sizes[i % communities] += 1
    rng.shuffle(sizes)
    activity = heavy_tail_cum(authors, rng, alpha=0.95, offset=10.0)
    members = []
    for s in sizes:
        chosen = set()
        while len(chosen) < s:
            chosen.update(rng.choices(range(authors), cum_weights=activity, k=s - len(chosen)))
        members.append(sorted(chosen))
    member_cum = list(itertools.accumulate(sizes))
    edges = []
    order = list(range(authors))
    rng.shuffle(order)
    partners = rng.choices(range(authors), cum_weights=activity, k=authors)
    for a, b in zip(order, partners):
        if a == b:
            b = (b + 1) % authors
        edges.append((min(a, b), max(a, b)))
    while len(edges) < coauthor:
        c = bisect.bisect_right(member_cum, rng.randrange(member_cum[-1]))
        group = members[c]
        a, b = rng.choice(group), rng.choice(group)
        if a == b:
            b = rng.choices(range(authors), cum_weights=activity)[0]
            if a == b:
                continue
        edges.append((min(a, b), max(a, b)))
    rng.shuffle(edges)
    write(out, "dblp_edges.txt.gz", gz(edge_list_text(edges, "Undirected co-authorship of an invented bibliography")))
    write(out, "dblp_communities.txt.gz", gz(("\n".join("\t".join(map(str, g)) for g in members) + "\n").encode()))


# ---------------------------------------------------------------------------
# Invented words

SYLLABLES = ["ka", "lo", "mi", "ra", "ven", "dor", "sel", "ta", "bri", "no", "as", "pel", "vin", "cor", "za",
             "mar", "ul", "te", "sha", "quo", "ri", "ban", "eth", "gal", "fen", "lis", "tor", "wen", "ay", "dru"]


def word(rng, parts=(2, 3)):
    return "".join(rng.choice(SYLLABLES) for _ in range(rng.randint(*parts))).capitalize()


def gen_flights(out):
    rng = random.Random(0xF116)
    nodes, routes_wanted = COUNTS["flights"]
    airline_count = 6161
    airport_count = nodes - airline_count
    # Countries: a centre and a spread on the globe's land-like latitudes.
    countries = []
    for _ in range(190):
        lat = max(-54.0, min(70.0, rng.gauss(20.0, 28.0)))
        lon = rng.uniform(-170.0, 175.0)
        countries.append((word(rng) + rng.choice(["ia", "land", "stan", "a", "ora", ""]), lat, lon,
                          rng.uniform(1.0, 9.0)))
    country_cum = heavy_tail_cum(len(countries), rng, alpha=1.0)
    used_iata, used_icao = set(), set()
    letters = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"

    def code(k, used):
        while True:
            c = "".join(rng.choice(letters) for _ in range(k))
            if c not in used:
                used.add(c)
                return c

    airports = []
    coords = {}
    for i in range(airport_count):
        airport_id = i + 1
        country, clat, clon, spread = countries[rng.choices(range(len(countries)), cum_weights=country_cum)[0]]
        lat = round(max(-89.0, min(89.0, rng.gauss(clat, spread))), 6)
        lon = round(((rng.gauss(clon, spread * 1.5) + 180.0) % 360.0) - 180.0, 6)
        city = word(rng)
        name = f"{city} {rng.choice(['International Airport', 'Airport', 'Regional Airport', 'Airfield', 'Municipal Airport'])}"
        iata = code(3, used_iata) if rng.random() < 0.78 else "\\N"
        icao = code(4, used_icao) if rng.random() < 0.97 else "\\N"
        altitude = str(int(abs(rng.gauss(0, 900)))) if rng.random() < 0.99 else "\\N"
        tz_hours = int(round(lon / 15.0))
        tz = f"Etc/GMT{'-' if tz_hours > 0 else '+'}{abs(tz_hours)}" if rng.random() < 0.95 else "\\N"
        airports.append((airport_id, name, city, country, iata, icao, lat, lon, altitude, tz_hours, "U", tz,
                         "airport", "Generated"))
        coords[airport_id] = (lat, lon)
    # One damaged record, skipped by the loader (no latitude).
    bad_airport = airport_count + 1
    airports.insert(rng.randrange(len(airports)),
                    (bad_airport, "Nowhere Strip", "Nowhere", countries[0][0], "\\N", "\\N", "unknown", "0.0", "0",
                     0, "U", "\\N", "airport", "Generated"))

    def csv_field(v):
        s = str(v)
        if isinstance(v, (int, float)) or s == "\\N":
            return s
        return '"' + s.replace('"', '""') + '"'

    airport_text = "\n".join(",".join(csv_field(f) for f in a) for a in airports) + "\n"

    airlines = [(-1, "Unknown", "\\N", "-", "N/A", "\\N", "\\N", "Y")]
    used_airline_iata = set()
    active_codes = []
    for i in range(airline_count):
        name = word(rng) + " " + rng.choice(["Air", "Airways", "Airlines", "Aviation", "Express", "Jet"])
        if rng.random() < 0.16:
            iata = "".join(rng.choice(letters + "0123456789") for _ in range(2))
            while iata in used_airline_iata:
                iata = "".join(rng.choice(letters + "0123456789") for _ in range(2))
            used_airline_iata.add(iata)
            active = "Y" if rng.random() < 0.7 else "N"
            if active == "Y":
                active_codes.append(iata)
        else:
            iata = rng.choice(["", "-", "\\N"])
            active = "N"
        icao = code(3, used_icao) if rng.random() < 0.8 else "\\N"
        callsign = name.split()[0].upper()
        country = rng.choice(countries)[0] if rng.random() < 0.97 else "\\N"
        airlines.append((i + 1, name, "\\N", iata, icao, callsign, country, active))
    airline_text = "\n".join(",".join(csv_field(f) for f in a) for a in airlines) + "\n"

    # Routes: hubs attract most of them; an airline flies around its own hubs.
    hub_cum = heavy_tail_cum(airport_count, rng, alpha=1.25, offset=2.0)
    airline_cum = heavy_tail_cum(len(active_codes), rng, alpha=1.1)
    iata_of = {a[0]: a[4] for a in airports}
    aircraft = ["320", "321", "319", "738", "737", "73H", "E90", "CR9", "AT7", "DH4", "744", "77W", "333", "788",
                "SF3", "CRJ", "ER4"]
    seen = set()
    rows = []
    while len(seen) < routes_wanted:
        airline = active_codes[rng.choices(range(len(active_codes)), cum_weights=airline_cum)[0]]
        src = rng.choices(range(airport_count), cum_weights=hub_cum)[0] + 1
        dst = rng.choices(range(airport_count), cum_weights=hub_cum)[0] + 1
        if src == dst:
            continue
        key = (src, dst, airline)
        if key in seen:
            continue
        seen.add(key)
        stops = "0" if rng.random() < 0.995 else "1"
        equipment = " ".join(rng.sample(aircraft, rng.choice([1, 1, 1, 2, 3])))
        rows.append((airline, "\\N", iata_of[src], src, iata_of[dst], dst, "Y" if rng.random() < 0.2 else "",
                     stops, equipment))
        if rng.random() < 0.02:  # the same route listed again, dropped on load
            rows.append((airline, "\\N", iata_of[src], src, iata_of[dst], dst, "", "1", "320"))
    for _ in range(25):  # routes to unknown or damaged airports, dropped on load
        rows.insert(rng.randrange(len(rows)), (rng.choice(active_codes), "\\N", "\\N", "\\N", "XXX",
                                               rng.randrange(1, airport_count), "", "0", "320"))
        rows.insert(rng.randrange(len(rows)), (rng.choice(active_codes), "\\N", "\\N", bad_airport, "XXX",
                                               rng.randrange(1, airport_count), "", "0", "320"))
    route_text = "\n".join(",".join(str(f) for f in r) for r in rows) + "\n"
    write(out, "airports.csv", airport_text.encode())
    write(out, "airlines.csv", airline_text.encode())
    write(out, "routes.csv", route_text.encode())


# ---------------------------------------------------------------------------

TOPIC_WORDS = ["brane", "duality", "anomaly", "supersymmetric", "gauge", "moduli", "instanton", "soliton", "string",
               "compactification", "orbifold", "conformal", "holographic", "entropy", "black hole", "matrix model",
               "lattice", "renormalization", "vacuum", "tachyon", "monopole", "superpotential", "manifold",
               "noncommutative", "spinor", "boundary state", "flux", "horizon", "quantization", "symmetry breaking"]
FILLER = ["we", "show", "that", "the", "of", "a", "in", "for", "and", "is", "study", "derive", "find", "consider",
          "model", "theory", "field", "limit", "leading", "order", "corrections", "exact", "result", "new", "class",
          "solutions", "background", "coupling", "strong", "weak", "spectrum", "states", "effective", "action",
          "dimension", "four", "two", "higher", "space", "time", "we", "argue", "explicitly", "compute"]
LIBRARY = [1008, 1023, 1027, 1090, 1112, 1124, 2209, 3064]


def gen_citations(out):
    rng = random.Random(0xC17E)
    papers, citations = COUNTS["citations"]
    # Ids yymmnnn, 1992-01 .. 2003-12; years 2000 onwards have small ids.
    months = [(y, m) for y in range(1992, 2004) for m in range(1, 13)]
    per_month = papers // len(months)
    extra = papers - per_month * len(months)
    ids, dates = [], {}
    for k, (y, m) in enumerate(months):
        count = per_month + (1 if k < extra else 0)
        for n in range(1, count + 1):
            pid = (y % 100) * 100000 + m * 1000 + n
            ids.append(pid)
            dates[pid] = f"{y:04d}-{m:02d}-{min(28, 1 + (n * 28) // count):02d}"
    assert all(p in dates for p in LIBRARY)
    # A citation goes from a paper to an earlier one, popular papers more often.
    chrono = sorted(ids, key=lambda p: dates[p] + f"{p:09d}")
    index = {p: i for i, p in enumerate(chrono)}
    fitness = [rng.paretovariate(1.6) for _ in chrono]
    cum = list(itertools.accumulate(fitness))
    lines = []
    citing_cum = list(itertools.accumulate(rng.paretovariate(2.2) for _ in chrono[1:]))
    sources = rng.choices(chrono[1:], cum_weights=citing_cum, k=citations)
    for s in sources:
        i = index[s]
        j = bisect.bisect_right(cum, rng.random() * cum[i - 1])
        lines.append((s, chrono[min(j, i - 1)]))
    # Every paper takes part in at least one citation where the budget allows;
    # the rest are known through their dates alone.
    cited_text = "\n".join(f"{a}\t{b}" for a, b in lines) + "\n"
    write(out, "citations.txt.gz", gz(cited_text.encode()))
    date_text = "# paper submitted\n" + "\n".join(f"{p:07d} {dates[p]}" for p in ids) + "\n"
    write(out, "citation_dates.txt.gz", gz(date_text.encode()))

    # Abstracts for a sample of papers, the library's among them.
    with_abstract = sorted(set(rng.sample(ids, 6000)) | set(LIBRARY))
    tar_bytes = io.BytesIO()
    with tarfile.open(fileobj=tar_bytes, mode="w", format=tarfile.USTAR_FORMAT) as tar:
        years = set()
        for pid in with_abstract:
            year = dates[pid][:4]
            if year not in years:
                years.add(year)
                d = tarfile.TarInfo(year)
                d.type = tarfile.DIRTYPE
                d.mode = 0o755
                d.mtime = 0
                tar.addfile(d)
            topic = rng.sample(TOPIC_WORDS, 3)
            title = f"{topic[0].capitalize()} and {topic[1]} in {rng.choice(['two', 'four', 'six', 'ten'])}-dimensional {topic[2]} backgrounds"
            authors = ", ".join(f"{rng.choice('ABCDEFGHJKLMNPRST')}. {word(rng)}" for _ in range(rng.randint(1, 4)))
            body = []
            for _ in range(rng.randint(40, 120)):
                body.append(rng.choice(TOPIC_WORDS) if rng.random() < 0.15 else rng.choice(FILLER))
            sentences = " ".join(body).capitalize() + "."
            wrapped = "\n".join("  " + sentences[i:i + 70] for i in range(0, len(sentences), 70))
            header = [f"Paper: hep-th/{pid:07d}", f"From: {word(rng).lower()}@example.org",
                      f"Date: {dates[pid]}", "", f"Title: {title}", f"Authors: {authors}",
                      f"Comments: {rng.randint(5, 40)} pages"]
            if rng.random() < 0.6:
                header.append(f"Journal-ref: {word(rng)} Phys. {chr(65 + rng.randrange(6))}{rng.randint(100, 600)} ({dates[pid][:4]}) {rng.randint(1, 900)}")
            text = "-" * 78 + "\n\\\\\n" + "\n".join(header) + "\n\\\\\n" + wrapped + "\n\\\\\n"
            data = text.encode()
            info = tarfile.TarInfo(f"{year}/{pid:07d}.abs")
            info.size = len(data)
            info.mode = 0o644
            info.mtime = 0
            tar.addfile(info, io.BytesIO(data))
    write(out, "citation_abstracts.tar.gz", gz(tar_bytes.getvalue()))


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    only = sys.argv[2:]
    for name, fn in [("social", gen_social), ("email", gen_email), ("trust", gen_trust),
                     ("epinions", gen_epinions), ("overflow", gen_overflow), ("flights", gen_flights),
                     ("citations", gen_citations), ("dblp", gen_dblp)]:
        if not only or name in only:
            fn(out)


if __name__ == "__main__":
    main()
