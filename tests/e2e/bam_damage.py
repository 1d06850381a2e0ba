"""Makes a small coordinate-sorted BAM and damaged copies of it.

  bam_damage.py base SOURCE.bam OUT.bam   a few thousand mapped reads of SOURCE
                                           plus an unmapped tail, written in
                                           stored (level-0) BGZF blocks
  bam_damage.py damage IN.bam DIR KIND...  writes DIR/KIND.bam for each KIND
                                           and prints "KIND READ" lines, READ
                                           the damaged read's name or "-"
  bam_damage.py fewer_refs IN.bai OUT.bai  the index without its last reference
  bam_damage.py lost_block IN.bam OUT.bam   IN without one block in the middle of
                                           its first contig's records; IN must end
                                           its blocks at record ends, as samtools
                                           writes them, so OUT is a sound BAM that
                                           lacks the block's reads
  bam_damage.py graft_counts FROM.bai TO.bai
                                           TO with the per-reference read counts
                                           of FROM: the index of the file as it
                                           was, laid over the file as it is
  bam_damage.py lost_container IN.cram OUT.cram
                                           IN without one container in the middle
                                           of its mapped records

Stored blocks have a size that depends only on their length, so a copy whose
damage keeps every length keeps every block address: the index of the sound
file still fits it byte for byte, and only the damage itself is wrong.
"""
import os
import struct
import sys
import zlib

import pysam

BLOCK = 0xff00  # uncompressed bytes per block
EOF_BLOCK = bytes.fromhex("1f8b08040000000000ff0600424302001b0003000000000000000000")


def bgzf_block(data):
    c = zlib.compressobj(0, zlib.DEFLATED, -15)
    body = c.compress(data) + c.flush()
    size = 18 + len(body) + 8 - 1
    head = b"\x1f\x8b\x08\x04\x00\x00\x00\x00\x00\xff\x06\x00BC\x02\x00" + struct.pack("<H", size)
    return head + body + struct.pack("<II", zlib.crc32(data) & 0xffffffff, len(data))


def blocks_of(raw):
    """(address, compressed bytes, data) of every block, the EOF block included."""
    out, at = [], 0
    while at < len(raw):
        size = struct.unpack_from("<H", raw, at + 16)[0] + 1
        blk = raw[at:at + size]
        out.append((at, blk, zlib.decompress(blk[18:-8], -15)))
        at += size
    return out


def write_stream(path, data, sizes=None):
    """Cuts `data` into blocks (of the given uncompressed sizes, else BLOCK)."""
    with open(path, "wb") as f:
        at, k = 0, 0
        while at < len(data):
            n = sizes[k] if sizes else BLOCK
            f.write(bgzf_block(data[at:at + n]))
            at += n
            k += 1
        f.write(EOF_BLOCK)


def make_base(src, out):
    with pysam.AlignmentFile(src, "rb") as inp:
        header = inp.header
        mapped = [r for r in inp.fetch("chr2", 0, 120000)] + [r for r in inp.fetch("chr3")]
    tmp = out + ".tmp.bam"
    with pysam.AlignmentFile(tmp, "wb", header=header) as o:
        for r in mapped:
            o.write(r)
        # A tail of several blocks of reads without coordinates.
        for r in mapped[:2500]:
            u = pysam.AlignedSegment(o.header)
            u.query_name = r.query_name + "_u"
            u.flag = 4
            u.reference_id = u.next_reference_id = -1
            u.reference_start = u.next_reference_start = -1
            u.query_sequence = r.query_sequence
            u.query_qualities = r.query_qualities
            u.set_tag("RG", r.get_tag("RG"))
            o.write(u)
    raw = open(tmp, "rb").read()
    os.unlink(tmp)
    write_stream(out, b"".join(b[2] for b in blocks_of(raw)))


def records(data):
    """(offset, tid, pos, name) of each record in the uncompressed stream."""
    l_text = struct.unpack_from("<i", data, 4)[0]
    at = 8 + l_text
    n_ref = struct.unpack_from("<i", data, at)[0]
    at += 4
    for _ in range(n_ref):
        at += 8 + struct.unpack_from("<i", data, at)[0]
    out = []
    while at < len(data):
        bs, tid, pos, l_name = struct.unpack_from("<iiiB", data, at)
        out.append((at, tid, pos, data[at + 36:at + 36 + l_name - 1].decode()))
        at += 4 + bs
    return out


def damage(kind, raw, out):
    blks = blocks_of(raw)
    data = bytearray(b"".join(b[2] for b in blks))
    sizes = [len(b[2]) for b in blks if b[2]]
    recs = records(data)
    mapped = [r for r in recs if r[1] >= 0]
    tail = [r for r in recs if r[1] < 0]
    # A read in the middle of the first contig with reads.
    first = [r for r in mapped if r[1] == mapped[0][1]]
    at, tid, pos, name = first[len(first) // 2]
    next_tid = mapped[-1][1]
    core = at + 4

    def put(fmt, off, *v):
        struct.pack_into(fmt, data, off, *v)

    def cigar_at():
        l_name, = struct.unpack_from("<B", data, core + 8)
        n_cig, = struct.unpack_from("<H", data, core + 12)
        return core + 32 + l_name, n_cig

    record_level = {
        "bad_refid": lambda: put("<i", core, 7),
        "refid_minus1": lambda: put("<i", core, -1),
        # A position the next contig has, so only the order can tell.
        "refid_next": lambda: put("<ii", core, next_tid, 100),
        "pos_backwards": lambda: put("<i", core + 4, max(first[0][2] - 1, 0)),
        "pos_negative": lambda: put("<i", core + 4, -5),
        "block_size_small": lambda: put("<i", at, 20),
        "lseq_huge": lambda: put("<i", core + 16, 0x7fff0000),
    }
    if kind in record_level:
        record_level[kind]()
    elif kind in ("cigar_op", "cigar_short"):
        c, n = cigar_at()
        w, = struct.unpack_from("<I", data, c)
        if kind == "cigar_op":
            put("<I", c, (w & ~0xf) | 12)
        else:  # one base fewer than the sequence holds
            put("<I", c, (((w >> 4) - 1) << 4) | (w & 0xf))
    elif kind == "aux_type":
        l_name, n_cig, l_seq = data[core + 8], struct.unpack_from("<H", data, core + 12)[0], \
            struct.unpack_from("<i", data, core + 16)[0]
        aux = core + 32 + l_name + 4 * n_cig + (l_seq + 1) // 2 + l_seq
        data[aux + 2] = ord("q")
    else:
        name = "-"
        # Block level: the blocks of the sound file, one changed.
        comp = [b[1] for b in blks]
        body = comp[:-1]  # without the EOF block
        starts = [0]
        for blk in blks:
            starts.append(starts[-1] + len(blk[2]))
        block_of = lambda off: max(k for k in range(len(blks)) if starts[k] <= off)
        mid = block_of(first[len(first) // 2][0])          # in the mapped part
        tail_block = block_of(tail[len(tail) // 2][0]) + 1  # a boundary in the tail
        if kind == "flip_byte":
            b = bytearray(body[mid])
            b[18 + 100] ^= 0x40
            body[mid] = bytes(b)
            comp = body + [EOF_BLOCK]
        elif kind == "repeat_block":
            comp = body[:mid + 1] + [body[mid]] + body[mid + 1:] + [EOF_BLOCK]
        elif kind == "drop_block":
            comp = body[:mid] + body[mid + 1:] + [EOF_BLOCK]
        elif kind == "cut_mapped":
            comp = body[:mid]
        elif kind == "cut_tail":
            comp = body[:tail_block]
        elif kind == "cut_tail_eof":
            # Cut where a record ends, with the end-of-file block put back:
            # only the count of reads without coordinates can tell.
            cut = tail[len(tail) // 2][0]
            write_stream(out, bytes(data[:cut]), sizes)
            return name
        elif kind == "no_eof":
            comp = body
        else:
            sys.exit("unknown damage " + kind)
        open(out, "wb").write(b"".join(comp))
        return name
    write_stream(out, bytes(data), sizes)
    return name


def lost_block(src, out):
    raw = open(src, "rb").read()
    blks = blocks_of(raw)
    starts = [0]
    for blk in blks:
        starts.append(starts[-1] + len(blk[2]))
    data = b"".join(b[2] for b in blks)
    recs = records(data)
    first = [r for r in recs if r[1] == recs[0][1] and r[1] >= 0]
    mid = max(k for k in range(len(blks)) if starts[k] <= first[len(first) // 2][0])
    if starts[mid] not in {r[0] for r in recs}:
        sys.exit("lost_block: the blocks of %s do not end at record ends" % src)
    open(out, "wb").write(b"".join(b[1] for k, b in enumerate(blks) if k != mid))


def bai_references(b):
    """Per reference: the offset of its pseudo-bin's count chunk, or None."""
    n = struct.unpack_from("<i", b, 4)[0]
    at, out = 8, []
    for _ in range(n):
        n_bin = struct.unpack_from("<i", b, at)[0]
        at += 4
        counts = None
        for _ in range(n_bin):
            bin_id, n_chunk = struct.unpack_from("<Ii", b, at)
            if bin_id == 37450 and n_chunk == 2:
                counts = at + 8 + 16
            at += 8 + 16 * n_chunk
        at += 4 + 8 * struct.unpack_from("<i", b, at)[0]
        out.append(counts)
    return out


def graft_counts(src, dst):
    frm, to = open(src, "rb").read(), bytearray(open(dst, "rb").read())
    for a, b in zip(bai_references(frm), bai_references(bytes(to))):
        if a is not None and b is not None:
            to[b:b + 16] = frm[a:a + 16]
    open(dst, "wb").write(bytes(to))


def itf8(b, at):
    c = b[at]
    n = 0 if c < 0x80 else 1 if c < 0xc0 else 2 if c < 0xe0 else 3 if c < 0xf0 else 4
    if n == 4:
        v = (c & 0x0f) << 28 | b[at + 1] << 20 | b[at + 2] << 12 | b[at + 3] << 4 | (b[at + 4] & 0x0f)
        return (v - (1 << 32) if v >= 1 << 31 else v), at + 5
    v = c & (0xff >> (n + 1))
    for k in range(n):
        v = v << 8 | b[at + 1 + k]
    return v, at + 1 + n


def ltf8(b, at):
    c, n = b[at], 0
    while n < 8 and c & (0x80 >> n):
        n += 1
    v = 0 if n >= 7 else c & (0xff >> (n + 1))
    for k in range(n):
        v = v << 8 | b[at + 1 + k]
    return v, at + 1 + n


def cram_containers(b):
    """(offset, size, reference id, records) of every container after the file definition."""
    major, at, out = b[4], 26, []
    while at < len(b):
        start = at
        length = struct.unpack_from("<i", b, at)[0]
        at += 4
        ref, at = itf8(b, at)
        for _ in range(2):  # start, span
            _, at = itf8(b, at)
        n_rec, at = itf8(b, at)
        _, at = (ltf8 if major >= 3 else itf8)(b, at)  # record counter
        _, at = ltf8(b, at)  # bases
        _, at = itf8(b, at)  # blocks
        n_mark, at = itf8(b, at)
        for _ in range(n_mark):
            _, at = itf8(b, at)
        at += 4 if major >= 3 else 0  # CRC32
        out.append((start, at - start + length, ref, n_rec))
        at += length
    return out


def lost_container(src, out):
    b = open(src, "rb").read()
    mapped = [c for c in cram_containers(b)[1:] if c[2] >= 0 and c[3] > 0]
    if len(mapped) < 3:
        sys.exit("lost_container: %s has %d containers of mapped reads" % (src, len(mapped)))
    at, size = mapped[len(mapped) // 2][:2]
    open(out, "wb").write(b[:at] + b[at + size:])


def bai_fewer_refs(src, out):
    """The index with its last reference left out."""
    b = open(src, "rb").read()
    n = struct.unpack_from("<i", b, 4)[0]
    at = 8
    for _ in range(n - 1):
        n_bin = struct.unpack_from("<i", b, at)[0]
        at += 4
        for _ in range(n_bin):
            n_chunk = struct.unpack_from("<i", b, at + 4)[0]
            at += 8 + 16 * n_chunk
        at += 4 + 8 * struct.unpack_from("<i", b, at)[0]
    open(out, "wb").write(b"BAI\x01" + struct.pack("<i", n - 1) + b[8:at])


if __name__ == "__main__":
    if sys.argv[1] == "base":
        make_base(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "fewer_refs":
        bai_fewer_refs(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "lost_block":
        lost_block(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "graft_counts":
        graft_counts(sys.argv[2], sys.argv[3])
    elif sys.argv[1] == "lost_container":
        lost_container(sys.argv[2], sys.argv[3])
    else:
        raw = open(sys.argv[2], "rb").read()
        for kind in sys.argv[4:]:
            print(kind, damage(kind, raw, os.path.join(sys.argv[3], kind + ".bam")))
