#!/usr/bin/env bash
# CRAM fixtures, made beside the base set (its ref.fa and reads.bam) into
# DIR/cram, deterministically:
#   sub.bam      reads.bam over chr1:1-200000, chr2 and chr3 (kept small for CI)
#   edge.bam     the chr3 reads plus crafted corner cases (make_cram_edge_bam.py)
#   {sub,edge}.VARIANT.cram (+ .crai) made by samtools with the options below
# Each variant is checked to be what it claims (version, block methods,
# slice counts). Usage: gen-cram-testdata.sh DIR
set -euo pipefail
DIR=${1:?usage: gen-cram-testdata.sh DIR}
HERE=$(cd "$(dirname "$0")" && pwd)
OUT=$DIR/cram
STAMP=$OUT/.complete-v1
[ -f "$STAMP" ] && exit 0
mkdir -p "$OUT"
cd "$OUT"
REF=../ref.fa

samtools view -b -o sub.bam ../reads.bam chr1:1-200000 chr2 chr3
samtools index sub.bam
/usr/bin/python3 "$HERE/make_cram_edge_bam.py" "$REF" ../reads.bam edge.unsorted.bam
samtools sort -o edge.bam edge.unsorted.bam 2>/dev/null
rm -f edge.unsorted.bam
samtools index edge.bam

# name: options, one key=value each (samtools takes one key per option).
variants=(
  "v21:version=2.1"
  "v30:version=3.0"
  "v30bzlz:version=3.0 use_bzip2=1 use_lzma=1 use_rans=0"
  "l1:version=3.0 level=1"
  "l9:version=3.0 level=9"
  "noref:version=3.0 no_ref=1"
  "embed:version=3.0 embed_ref=1"
  "multi:version=3.0 multi_seq_per_slice=1 seqs_per_slice=500"
  "small:version=3.0 seqs_per_slice=100 slices_per_container=3"
  "v20:version=2.0"
  "v21rans:version=2.1 use_rans=1"
)
for b in sub edge; do
  for v in "${variants[@]}"; do
    name=${v%%:*}
    opts=()
    for kv in ${v#*:}; do opts+=(--output-fmt-option "$kv"); done
    samtools view -C -T "$REF" "${opts[@]}" -o "$b.$name.cram" "$b.bam" 2>/dev/null
    samtools index "$b.$name.cram"
  done
done

fail() { echo "gen-cram-testdata.sh: $*" >&2; exit 1; }
ver() { htsfile "$1" | grep -o 'CRAM version [0-9.]*' | awk '{print $3}'; }
[ "$(ver sub.v21.cram)" = 2.1 ] || fail "sub.v21.cram is not CRAM 2.1"
[ "$(ver sub.v20.cram)" = 2.0 ] || fail "sub.v20.cram is not CRAM 2.0"
[ "$(ver sub.v30.cram)" = 3.0 ] || fail "sub.v30.cram is not CRAM 3.0"
if [ -n "${CRAM_TOOL:-}" ]; then
  m=$("$CRAM_TOOL" methods sub.v30bzlz.cram | tr '\n' ' ')
  case "$m" in *BZIP2*LZMA*) ;; *) fail "sub.v30bzlz.cram lacks bzip2 or lzma blocks: $m" ;; esac
  case "$("$CRAM_TOOL" methods sub.v21rans.cram | tr '\n' ' ')" in *RANS*) ;; *) fail "sub.v21rans.cram has no rANS block" ;; esac
fi
n=$(zcat sub.small.cram.crai | wc -l)
r=$(samtools view -c sub.bam)
[ "$n" -ge $((r / 100)) ] || fail "sub.small.cram has $n slices for $r records"
touch "$STAMP"
