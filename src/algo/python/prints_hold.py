# At the interpreter's start: prints go to standard error (`taken`: another
# output of the run writes standard output), or are held in memory. For
# a standard output closed when the run started (a service's, a cron job's)
# the driver has put /dev/null there by now; without a /dev/null
# sys.__stdout__ is None: prints are held all the same, as standard error
# may yet take them.
import io, sys
out = sys.__stdout__
sys.stdout = sys.stderr if taken else io.TextIOWrapper(
    io.BytesIO(), encoding=out.encoding if out else None, errors=out.errors if out else None,
    write_through=True)
