# Once set-up has ended (or failed): what was held goes on, and so do later
# prints. A stream the script put there itself is left alone. With no
# standard output at all and not taken, sys.stdout is None, as in Python so
# started: what was held is dropped and print writes nowhere.
import io, sys
held = sys.stdout
if isinstance(held, io.TextIOWrapper) and isinstance(held.buffer, io.BytesIO):
    sys.stdout = sys.stderr if taken else sys.__stdout__
    if sys.stdout is not None:
        sys.stdout.flush()
        sys.stdout.buffer.write(held.buffer.getvalue())
        sys.stdout.buffer.flush()
