# A program of its own, for a script's shell to start: records its pid in
# the folder it is given (prog.pid, whole once it shows), then writes
# late.txt there three seconds later, unless it is ended first.
import os
import sys
import time

folder = sys.argv[1]
with open(os.path.join(folder, "prog.pid.tmp"), "w") as f:
    f.write("%d\n" % os.getpid())
os.rename(os.path.join(folder, "prog.pid.tmp"), os.path.join(folder, "prog.pid"))
time.sleep(3)
with open(os.path.join(folder, "late.txt"), "w") as f:
    f.write("late\n")
