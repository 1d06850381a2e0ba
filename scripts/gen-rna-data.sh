#!/usr/bin/env bash
# Spliced RNA reads on a given reference, made deterministically (fixed
# seeds) and cached in DIR:
#
#   gen-rna-data.sh DIR REF.fa [--genes N] [--coverage X] [--contig NAME]
#
#   genes.tsv, transcripts.fa  N genes on the contig (rna_data.py)
#   rna.bam (+ .bai)           dwgsim 2x100 pairs from the transcripts at X
#                              coverage, aligned with minimap2 -ax splice --MD,
#                              MAPQ 60 written as 255 for half of the reads
# Defaults: 100 genes, 20x, contig chr1. A re-run with the same settings and
# the data present does nothing.
set -euo pipefail
usage() { echo "usage: gen-rna-data.sh DIR REF.fa [--genes N] [--coverage X] [--contig NAME]" >&2; exit 1; }
[ $# -ge 2 ] || usage
DIR=$1
REF=$(cd "$(dirname "$2")" && pwd)/$(basename "$2")
shift 2
GENES=100 COV=20 CONTIG=chr1
while [ $# -gt 0 ]; do
  case "$1" in
    --genes) GENES=${2:?}; shift ;;
    --coverage) COV=${2:?}; shift ;;
    --contig) CONTIG=${2:?}; shift ;;
    *) usage ;;
  esac
  shift
done
HERE=$(cd "$(dirname "$0")" && pwd)
PY=/usr/bin/python3
SETTINGS="v1 ref=$REF genes=$GENES coverage=$COV contig=$CONTIG"
mkdir -p "$DIR"
cd "$DIR"
if [ -f .complete ]; then
  [ "$(cat .complete)" = "$SETTINGS" ] && exit 0
  rm -f .complete
fi
for tool in dwgsim minimap2 samtools; do
  command -v "$tool" >/dev/null || { echo "gen-rna-data.sh: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done
$PY "$HERE/rna_data.py" genes "$REF" "$CONTIG" "$GENES" 4711 rna
mv rna.transcripts.fa transcripts.fa
mv rna.genes.tsv genes.tsv
dwgsim -o 1 -z 4712 -C "$COV" -1 100 -2 100 -d 220 -s 30 -r 0.001 -R 0.1 -y 0 -e 0.002 -E 0.002 \
  transcripts.fa sim >/dev/null 2>&1
minimap2 -ax splice --MD -t 2 -R '@RG\tID:rna\tSM:rna\tLB:rna\tPL:ILLUMINA' "$REF" \
  sim.bwa.read1.fastq.gz sim.bwa.read2.fastq.gz 2>/dev/null |
  $PY "$HERE/rna_data.py" mapq255 | samtools sort -@ 2 -o rna.bam - 2>/dev/null
samtools index rna.bam
rm -f sim.*
echo "$SETTINGS" > .complete
