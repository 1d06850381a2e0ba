#!/usr/bin/python3
"""Checks of split-by-sample VCF outputs (standard library only).

  vcf_split_check.py join MAIN SAMPLES GROUP...
      Joins the group outputs on RECID and prints CHROM, POS and, per sample
      in the comma-separated order SAMPLES, GT:AD:DP (missing: "."), the
      lines of `bcftools query -f '%CHROM\\t%POS[\\t%GT:%AD:%DP]\\n'`. Fails
      when RECIDs of MAIN do not run 0, 1, 2, ... or a group lacks one, or a
      group line's columns 3 to 7 are not ".".
  vcf_split_check.py index MAIN FILE
      Every record of FILE (main or group, bgzipped with .tbi) must be filed
      in FILE's .tbi under the extent of MAIN's record with its RECID:
      [POS - 1, max(POS - 1 + len(REF), END)), in the bin of that extent (or
      an ancestor bin) and in every 16 kb window it overlaps.
  vcf_split_check.py regions MAIN COPY REGIONS GROUP...
      For every region (chr:beg-end, one a line) a tabix query (pysam) of MAIN
      must equal the same query of COPY (MAIN indexed by tabix itself), and a
      query of each GROUP must give the RECIDs of MAIN's answer: every record
      overlapping the region, also one that starts before it (tabix filters a
      group line by its own text, whose REF "." is one base long, so the
      group line must carry the record's END). Prints how many regions start
      inside a site, where that answer differs from the sites whose POS lies
      in the region.
The join and index commands use the standard library only.
"""
import struct
import sys
import zlib


def bgzf_lines(path):
    """(virtual offset of the line's start, virtual offset after it, text)."""
    data = open(path, "rb").read()
    blocks = []
    pos = 0
    while pos < len(data):
        xlen = struct.unpack_from("<H", data, pos + 10)[0]
        bsize = struct.unpack_from("<H", data, pos + 16)[0] + 1
        text = zlib.decompress(data[pos + 12 + xlen:pos + bsize - 8], -15)
        blocks.append((pos, text))
        pos += bsize
    res = []
    pending = None
    for addr, text in blocks:
        i = 0
        while i < len(text):
            if pending is None:
                pending = [addr << 16 | i, []]
            nl = text.find(b"\n", i)
            if nl < 0:
                pending[1].append(text[i:])
                break
            pending[1].append(text[i:nl])
            # A line that ends a block ends at (block, length), the smaller
            # of the two spellings of that place.
            end = addr << 16 | (nl + 1)
            res.append((pending[0], end, b"".join(pending[1]).decode()))
            pending = None
            i = nl + 1
    return res


def read_tbi(path):
    data = b""
    blob = open(path, "rb").read()
    while blob:
        d = zlib.decompressobj(31)
        data += d.decompress(blob)
        blob = d.unused_data
    assert data[:4] == b"TBI\1", path
    n_ref = struct.unpack_from("<i", data, 4)[0]
    l_nm = struct.unpack_from("<i", data, 32)[0]
    names = data[36:36 + l_nm].split(b"\0")[:n_ref]
    p = 36 + l_nm
    refs = {}
    for r in range(n_ref):
        n_bin = struct.unpack_from("<i", data, p)[0]
        p += 4
        bins = {}
        for _ in range(n_bin):
            b, n_chunk = struct.unpack_from("<Ii", data, p)
            p += 8
            bins[b] = [struct.unpack_from("<QQ", data, p + 16 * k) for k in range(n_chunk)]
            p += 16 * n_chunk
        n_intv = struct.unpack_from("<i", data, p)[0]
        p += 4
        lin = list(struct.unpack_from("<%dQ" % n_intv, data, p))
        p += 8 * n_intv
        refs[names[r].decode()] = (bins, lin)
    return refs


def reg2bin(beg, end):
    end -= 1
    if beg >> 14 == end >> 14:
        return ((1 << 15) - 1) // 7 + (beg >> 14)
    if beg >> 17 == end >> 17:
        return ((1 << 12) - 1) // 7 + (beg >> 17)
    if beg >> 20 == end >> 20:
        return ((1 << 9) - 1) // 7 + (beg >> 20)
    if beg >> 23 == end >> 23:
        return ((1 << 6) - 1) // 7 + (beg >> 23)
    if beg >> 26 == end >> 26:
        return ((1 << 3) - 1) // 7 + (beg >> 26)
    return 0


def info_end(info):
    for entry in info.split(";"):
        if entry.startswith("END="):
            v = entry[4:]
            return int(v) if v.isdigit() else -1
    return -1


def data_records(path):
    return [r for r in bgzf_lines(path) if not r[2].startswith("#")]


def recid(info):
    first = info.split(";")[0]
    if not first.startswith("RECID="):
        sys.exit("no leading RECID in INFO " + info[:60])
    return int(first[6:])


def main_extents(path):
    ext = {}
    expect = 0
    for _, _, line in data_records(path):
        f = line.split("\t")
        rid = recid(f[7])
        if rid != expect:
            sys.exit("%s: RECID %d where %d was expected" % (path, rid, expect))
        expect += 1
        b = int(f[1]) - 1
        ext[rid] = (f[0], b, max(b + len(f[3]), info_end(f[7]), b + 1))
    return ext


def cmd_join(mainp, samples, groups):
    order = samples.split(",")
    ext = main_extents(mainp)
    cols = {}
    for g in groups:
        names = None
        for _, _, line in bgzf_lines(g):
            if line.startswith("##"):
                continue
            f = line.split("\t")
            if line.startswith("#CHROM"):
                names = f[9:]
                continue
            if f[2:7] != ["."] * 5:
                sys.exit("%s: columns 3 to 7 not '.': %s" % (g, line[:80]))
            rid = recid(f[7])
            keys = f[8].split(":")
            for name, val in zip(names, f[9:]):
                vals = dict(zip(keys, val.split(":")))
                cols.setdefault(rid, {})[name] = (f[0], f[1], ":".join(vals.get(k, ".") for k in ("GT", "AD", "DP")))
    mains = [r for r in data_records(mainp)]
    for _, _, line in mains:
        f = line.split("\t")
        rid = recid(f[7])
        row = cols.get(rid, {})
        out = [f[0], f[1]]
        for s in order:
            if s not in row:
                sys.exit("RECID %d: sample %s missing" % (rid, s))
            if row[s][:2] != (f[0], f[1]):
                sys.exit("RECID %d: group line at %s:%s" % (rid, row[s][0], row[s][1]))
            out.append(row[s][2])
        print("\t".join(out))


def cmd_index(mainp, path):
    ext = main_extents(mainp)
    refs = read_tbi(path + ".tbi")
    n = 0
    for start, end, line in data_records(path):
        f = line.split("\t")
        chrom, b, e = ext[recid(f[7])]
        if chrom != f[0]:
            sys.exit("%s: RECID %d on %s, main on %s" % (path, recid(f[7]), f[0], chrom))
        bins, lin = refs[chrom]
        # The writer may file small bins under an ancestor bin.
        chunks = []
        k = reg2bin(b, e)
        while True:
            chunks += bins.get(k, [])
            if k == 0:
                break
            k = (k - 1) >> 3
        if not any(cb <= start and end <= ce for cb, ce in chunks):
            sys.exit("%s: %s:%s not in bin %d of [%d, %d)" % (path, chrom, f[1], reg2bin(b, e), b, e))
        for w in range(b >> 14, ((e - 1) >> 14) + 1):
            if w >= len(lin) or lin[w] > start:
                sys.exit("%s: %s:%s not reached from window %d of [%d, %d)" % (path, chrom, f[1], w, b, e))
        n += 1
    print("%d records indexed under their site's extent" % n)


def cmd_regions(mainp, copyp, regions, groups):
    import pysam
    sites = [r[2].split("\t") for r in data_records(mainp)]
    files = {p: pysam.TabixFile(p) for p in [mainp, copyp] + groups}
    inside = 0
    for reg in open(regions).read().split():
        chrom, span = reg.split(":")
        a, b = (int(x) for x in span.split("-"))
        got = list(files[mainp].fetch(region=reg))
        if got != list(files[copyp].fetch(region=reg)):
            sys.exit("%s: main differs from tabix's own index" % reg)
        bypos = [recid(f[7]) for f in sites if f[0] == chrom and a <= int(f[1]) <= b]
        want = [recid(l.split("\t")[7]) for l in got]
        if want != bypos:
            inside += 1
        for g in groups:
            ids = [recid(l.split("\t")[7]) for l in files[g].fetch(region=reg)]
            if ids != want:
                sys.exit("%s: %s gives RECIDs %s, expected %s" % (reg, g, ids[:5], want[:5]))
    print(inside)


if __name__ == "__main__":
    if len(sys.argv) >= 4 and sys.argv[1] == "join":
        cmd_join(sys.argv[2], sys.argv[3], sys.argv[4:])
    elif len(sys.argv) >= 6 and sys.argv[1] == "regions":
        cmd_regions(sys.argv[2], sys.argv[3], sys.argv[4], sys.argv[5:])
    elif len(sys.argv) == 4 and sys.argv[1] == "index":
        cmd_index(sys.argv[2], sys.argv[3])
    else:
        sys.exit(__doc__)
