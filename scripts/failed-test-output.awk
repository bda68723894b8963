# Reads a CTest log (Testing/Temporary/LastTest.log) and prints, for every
# test that did not pass, the last `keep` lines of its output (each cut to
# 2,000 characters), then the names of those tests: the end of the test
# command's output then says why each one failed.
function flush() {
  if (name != "" && status != "" && status !~ /^Test (Passed|Skipped|Not Run)/) {
    print "---- " name ": " status
    first = n > keep ? n - keep + 1 : 1
    if (first > 1) print "[" first - 1 " lines before these]"
    for (i = first; i <= n; i++) print substr(out[i], 1, 2000)
    failed[++failures] = name
  }
  name = ""; status = ""; n = 0; inside = 0
}
/^[0-9]+\/[0-9]+ Testing: / { flush(); name = substr($0, index($0, ": ") + 2); next }
/^Output:$/ { inside = 1; getline; next }
/^<end of output>$/ { inside = 0; next }
inside { out[++n] = $0; next }
/^Test (Passed|Failed|Skipped|Not Run)/ { if (status == "") status = $0 }
END {
  flush()
  if (failures) {
    print "---- tests that did not pass:"
    for (i = 1; i <= failures; i++) print failed[i]
  }
}
