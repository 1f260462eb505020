"""What a whole-module table (the Ctrl-C sweep, the small-call benchmark) must cover: every registered name
and every public method and property of the module's two classes."""
import zembra

CLASSES = ("PriceTree", "RedoR4LegacyStyleData")


def public_names():
    names = set(zembra.__all__)
    for cls in CLASSES:
        names |= {f"{cls}.{m}" for m in dir(getattr(zembra, cls)) if not m.startswith("_")}
    return names
