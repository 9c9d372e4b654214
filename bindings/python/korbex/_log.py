"""The library's log lines into Python's logging: each line goes to the
logger named after its category (korbex.driver, korbex.sdo, ...) at the
line's level. The package adds a NullHandler to the `korbex` logger, so
nothing is printed until the host configures logging (logging.basicConfig,
or a handler of its own on `korbex` or one of its children)."""
import atexit
import logging

from . import _lib

ROOT = "korbex"
_LEVELS = {0: logging.DEBUG, 1: logging.INFO, 2: logging.WARNING, 3: logging.CRITICAL}

logging.getLogger(ROOT).addHandler(logging.NullHandler())

_thunk = None  # the installed handler, alive as long as the library may call it


def _logger_name(category):
    name = category.decode("utf-8", "replace") if category else ROOT
    return name if name == ROOT or name.startswith(ROOT + ".") else ROOT + "." + name


def _forward(context, category, level, message):
    try:
        logger = logging.getLogger(_logger_name(category))
        python_level = _LEVELS.get(level, logging.ERROR if level > 3 else logging.DEBUG)
        if logger.isEnabledFor(python_level):
            logger.log(python_level, "%s", message.decode("utf-8", "replace") if message else "")
    except Exception:  # noqa: BLE001  (an exception must not reach the library's thread)
        pass


def install(lib):
    """Routes the library's lines into logging (once per library)."""
    global _thunk
    if _thunk is not None or not hasattr(lib, "korbex_setLogHandler"):
        return
    _thunk = _lib.LogHandler(_forward)
    lib.korbex_setLogHandler(_thunk, None)
    atexit.register(_uninstall, lib)


def _uninstall(lib):
    # Before the interpreter goes away: the library's threads may still log.
    lib.korbex_setLogHandler(_lib.LogHandler(), None)
