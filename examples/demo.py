"""Demo: load the module and show what it offers."""
import _lumetra

print(f"lumetra {_lumetra.library_version()}")
for name in _lumetra.__all__:
    doc = (getattr(_lumetra, name).__doc__ or "").strip().splitlines()
    print(f"  {name}: {doc[0] if doc else ''}")
