"""The wheel's build: pure Python, or with the C library inside.

With SDK4200_WHEEL_LIBRARY naming a built libsdk4200.so.2 (or
sdk4200.dll), the wheel carries it next to the package and is tagged
for this platform; without it the wheel is pure and finds the library at
run time (SDK4200_LIB, the system's loader).
"""

import os
import shutil

from setuptools import Distribution, setup
from setuptools.command.build_py import build_py

try:  # setuptools 70.1 and later
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:
    try:
        from wheel.bdist_wheel import bdist_wheel
    except ImportError:
        raise SystemExit(
            "building the sdk4200 wheel needs setuptools 70.1 or later, or the wheel package "
            "(Debian: python3-wheel; pip: wheel)"
        ) from None

LIBRARY = os.environ.get("SDK4200_WHEEL_LIBRARY", "")
# The name the package loads first on each system.
INSTALLED_NAME = "sdk4200.dll" if LIBRARY.lower().endswith(".dll") else "libsdk4200.so.2"


class BuildWithLibrary(build_py):
    def run(self):
        super().run()
        if LIBRARY:
            target = os.path.join(self.build_lib, "sdk4200", INSTALLED_NAME)
            shutil.copyfile(LIBRARY, target)


class DistributionWithLibrary(Distribution):
    # A library inside makes the wheel a platform wheel, installed as such.
    def has_ext_modules(self):
        return bool(LIBRARY)


class PlatformWheel(bdist_wheel):
    def get_tag(self):
        python, abi, platform = super().get_tag()
        if not LIBRARY:
            return python, abi, platform
        # Any Python 3 on the library's platform: the package calls the
        # library through ctypes, not through the interpreter's C interface.
        # The DLL is 32-bit, whatever machine builds the wheel.
        return "py3", "none", "win32" if INSTALLED_NAME.endswith(".dll") else platform


setup(distclass=DistributionWithLibrary, cmdclass={"build_py": BuildWithLibrary, "bdist_wheel": PlatformWheel})
