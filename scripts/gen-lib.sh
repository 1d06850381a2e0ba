# Shared by the data generators (sourced, not run).
# enter_set DIR SETTINGS: makes DIR the working directory; ends the script
# when DIR already holds the set made with SETTINGS (its stamp .complete),
# fails when it holds another. The generator writes SETTINGS into .complete
# once everything is in place.
enter_set() {
  mkdir -p "$1"
  cd "$1"
  if [ -f .complete ]; then
    [ "$(cat .complete)" = "$2" ] && exit 0
    echo "$(basename "$0"): $1 holds another data set ($(cat .complete)); use another folder" >&2
    exit 1
  fi
}
# gz FILE.vcf: FILE.vcf.gz (+ .tbi) in its place.
gz() {
  bgzip -f "$1"
  tabix -f -p vcf "$1.gz"
}
