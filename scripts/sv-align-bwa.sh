#!/bin/sh
# The external aligner of the SV pipeline's split-read realignment
# ("sv_map_cmd"): called as "sv-align-bwa.sh REFERENCE < FASTQ > SAM".
# bwa mem reads standard input only when named "-"; the reference needs
# `bwa index`.
exec bwa mem -v 1 "$1" -
