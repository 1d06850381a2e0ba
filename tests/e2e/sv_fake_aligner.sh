#!/bin/sh
# A stand-in for the SV pipeline's external aligner: records its arguments
# and its standard input in $FAKE_DIR, writes a line to its stderr, and
# answers by $FAKE_MODE: header (a header-only SAM), tenfield (a line of 10
# fields), fail3 (half a SAM, then status 3), xx (a read with an unknown tag),
# hold (writes its pid to "$FAKE_DIR/holding", then runs until it is ended).
echo "$@" > "$FAKE_DIR/args"
cat > "$FAKE_DIR/stdin.fq"
echo "fake aligner says hello" >&2
printf '@HD\tVN:1.6\n'
case "$FAKE_MODE" in
  tenfield) printf 'RS_chr1_0\t0\tchr1\t100\t60\t10M\t*\t0\t0\tACGTACGTAC\n' ;;
  fail3) printf 'RS_chr1_0\t0\tchr1\t100\t60\t10M\t*\t0\t0\tACGTACG'; exit 3 ;;
  hold) echo $$ >"$FAKE_DIR/holding"; exec sleep 300 ;;
  xx) printf 'XX_chr1_0\t0\tchr1\t100\t60\t10M\t*\t0\t0\tACGTACGTAC\tIIIIIIIIII\n' ;;
esac
exit 0
