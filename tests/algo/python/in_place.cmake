# What a script writes to its arguments is there at once for the programs it
# starts (a shell's >>, sort -o, samtools index, bgzip and tabix) and under
# every other name of the file; a run that succeeds ends as plain Python does.
qv_e2e(python_in_place bash ${CMAKE_SOURCE_DIR}/tests/e2e/python_in_place.sh)
