"""novaru: AMD stability of radial-velocity planetary systems (``tellamir``)
and small exact numeric kernels (``sefta``)."""

__version__ = "0.1.0"
