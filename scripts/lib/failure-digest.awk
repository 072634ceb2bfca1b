# Reads ctest's LastTest.log and, for each test named in `failed` (space-separated), prints the
# lines of its output that say what went wrong: each assertion's place with the lines after it,
# and where a speaker was switched off from (with the calls above it). A run's whole log is long
# and CI shows only its end: this goes last, a few lines a test.
function keep(line) {
  if (shown >= 36) return
  gsub(/\r/, "", line)
  gsub(/\/[^ ()\[\]]*\//, "", line) # folders of file and library names
  gsub(/ \[0x[0-9a-f]+\]/, "", line)
  print "  " substr(line, 1, 200)
  shown++
}
BEGIN { n = split(failed, names, " "); for (i = 1; i <= n; i++) want[names[i]] = 1 }
/^[0-9]+\/[0-9]+ Test: / {
  name = $3; inside = (name in want); after = 0; shown = 0
  if (inside) print "FAILED " name ":"
  next
}
!inside { next }
/^<end of output>/ { inside = 0; next }
{
  line = $0
  sub(/^[0-9]+: /, "", line)
  if (line ~ /: Failure$/) { keep(line); after = 6; next }
  if (line ~ /disconnecting, called from/) { sub(/ called from .*/, " called from", line); keep(line); after = 6; next }
  if (line ~ /^the speaker meanwhile|stopped sending with error|session with .* failed/) { keep(line); after = 0; next }
  if (after > 0) { keep(line); after-- }
}
