# Dumps, as JSON lines, the reference bases of a few spans, the read groups
# and every field of the reads of the given region (no read filter), for a
# comparison with pysam.
import json


class Algo:
    def __init__(self, ctx, out, contig, begin, end):
        self.ctx = ctx
        self.out = out
        self.region = (contig, int(begin), int(end))

    def open(self):
        pass

    def run(self):
        ctx = self.ctx
        contig, begin, end = self.region
        with open(self.out, "w") as f:
            for b, e in ((1000, 1100), (0, 7), (begin, end)):
                f.write(json.dumps({"ref": [contig, b, e, ctx.fetch_ref(contig, b, e)]}) + "\n")
            groups = [dict(g) for g in ctx.read_groups] if ctx.read_groups is not None else None
            f.write(json.dumps({"read_groups": groups}) + "\n")
            for r in ctx.fetch_reads(contig, begin, end, 0):
                aux = [[t, list(v) if isinstance(v, tuple) else v] for t, v in r.aux()]
                f.write(json.dumps({
                    "name": r.name, "flags": r.flags, "chr": r.chr, "start": r.start, "end": r.end,
                    "cigar": r.cigar, "map_qual": r.map_qual, "mate_chr": r.mate_chr,
                    "mate_start": r.mate_start, "insert_size": r.insert_size, "bases": r.bases,
                    "quals": list(r.quals) if r.quals is not None else None,
                    "group": dict(r.group) if r.group is not None else None,
                    "blocks": [list(b) for b in r.cigar_blocks],
                    "aux": aux, "xx": r.aux("XX")}) + "\n")

    def close(self):
        pass
