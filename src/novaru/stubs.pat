# Patterns for nanobind's stub generator (nanobind_add_stub PATTERN_FILE).
#
# The extension modules register their functions with no docstring and a
# generated signature (arg0, arg1, ...). These patterns replace each
# generated entry of the stubs with the parameter names, the types that the
# functions accept at run time, and the documentation, so that type checkers
# and IDEs (pyright/Pylance, Jedi, mypy) see them. A line "NAME:" at column 0
# is a regular expression matched against the qualified name; the indented
# lines below it replace the entry. tests/test_stubs.py reads the result back.

^tellamir\.__prefix__$:
    """Stability of planetary systems under the angular momentum deficit criterion.

    ``AMD_stable(planets, star_mass)`` classifies a planetary system, described
    by the radial-velocity elements of its planets and the mass of its star,
    following Laskar & Petit (2017) and Petit, Laskar & Boué (2017), and
    returns a stability code:

    ====  ==================  ===============================================
    code  name                meaning
    ====  ==================  ===============================================
    0     stable              the innermost planet cannot reach the star and
                              every neighbouring pair is AMD-stable
    1     collision           the system's AMD exceeds the innermost planet's
                              circular angular momentum, or the first unstable
                              pair is limited by orbit crossing
    2     too close           the first unstable pair is closer than the
                              spacing limit
    3     resonance overlap   the first unstable pair is limited by
                              mean-motion resonance overlap
    ====  ==================  ===============================================

    AMD stability is sufficient, not necessary: code 0 proves that, however
    the AMD is shared among the planets, no orbits can cross, the innermost
    planet cannot reach the star and no pair's first-order mean-motion
    resonances overlap. A non-zero code is no proof of instability: resonant
    systems such as GJ 876, long-term stable, come out as code 1. The masses
    are minimum masses (sin i = 1) and the orbits are taken as coplanar, so a
    smaller sin i or mutual inclinations can turn a code 0 into another. Code
    2 means the pair is within the spacing limit, where the criterion is not
    applied; just outside it (1 - alpha below about 1.4646 eps**(2/7)) a
    circular pair can be called stable although its resonances overlap
    (``novaru.stability_report`` flags it).

    References: Laskar & Petit (2017), A&A 605, A72,
    doi:10.1051/0004-6361/201630022; Petit, Laskar & Boué (2017), A&A 607,
    A35, doi:10.1051/0004-6361/201731196.

    The module keeps no state; every call depends on its arguments alone.
    """

    from collections.abc import Sequence
    from typing import Any, SupportsFloat, SupportsIndex

    import numpy as np
    from typing_extensions import TypeAlias

    _Real: TypeAlias = SupportsFloat | SupportsIndex
    """A number: float, int, bool, NumPy scalar, or anything with __float__ or __index__."""

    _RealArray: TypeAlias = np.ndarray[Any, np.dtype[np.bool_ | np.integer[Any] | np.floating[Any]]]
    """A NumPy array of real numbers (its elements are read as Python numbers)."""

^tellamir\.AMD_stable$:
    def AMD_stable(planets: Sequence[Sequence[_Real] | _RealArray] | _RealArray, star_mass: _Real, /) -> int:
        """Classify a planetary system for stability under the AMD criterion.

        The planets are put in order of period. Each planet's minimum mass
        (sin i = 1) relative to the star and its semi-major axis (Kepler's
        third law, the planet's own mass neglected) are derived from its row;
        the system is taken as coplanar. The innermost planet is tested
        against the star, then every pair of neighbouring planets, innermost
        first, against the spacing, collision and resonance-overlap limits of
        the critical AMD. The first code that is not 0 is returned.

        Parameters
        ----------
        planets : sequence of rows, or 2-D array
            One row per planet, in any order. Elements 0, 1 and 3 of a row
            are read: orbital period [days], radial-velocity semi-amplitude K
            [m/s] and eccentricity. Element 2 and any further elements are not
            read. Rows may be lists, tuples, ranges or NumPy arrays, of
            ints, floats or NumPy scalars.
        star_mass : float
            Mass of the host star [solar masses].

        Returns
        -------
        int
            The stability code: 0 stable, 1 collision (also the innermost
            planet reaching the star), 2 too close (a_in/a_out > 1 - 1.46
            (mu_in + mu_out)**(2/7)), 3 resonance overlap.

        Raises
        ------
        ValueError
            If there are no planets, or a row has fewer than four elements
            (the message names the row's 0-based position; nothing is read
            before all rows are checked).
        TypeError
            If an argument is not a sequence of sequences of numbers or not a
            number (str, bytes, None), or is passed by keyword.
        MemoryError
            If memory runs out while the rows are converted.

        Notes
        -----
        Values outside the physical range are not rejected: they flow through
        IEEE arithmetic, and every comparison with NaN is false, so a NaN never
        makes a system stable. A pair with a negative mass ratio (negative K)
        has no collision eccentricity and is never stable (code 3, or 2 when
        the spacing test gives it). Planets with equal periods keep their
        input order. Each operation is rounded by itself in a fixed order (no
        fused multiply-add); ``pow``, ``sqrt`` and ``cos`` are the C
        library's. The call takes about a microsecond for three planets.

        The criterion is sufficient, not necessary: 0 proves stability for
        minimum masses on coplanar orbits; 1, 2 or 3 only say that the proof
        fails (resonant systems such as GJ 876 give 1 and are long-term
        stable). ``novaru.stability_report`` shows the values behind a code.

        References
        ----------
        .. [1] Laskar, J. & Petit, A. C. 2017, A&A 605, A72,
           doi:10.1051/0004-6361/201630022
        .. [2] Petit, A. C., Laskar, J. & Boué, G. 2017, A&A 607, A35,
           doi:10.1051/0004-6361/201731196

        Examples
        --------
        >>> from novaru import tellamir
        >>> tellamir.AMD_stable([[10.0, 3.0, 0.0, 0.05], [30.0, 3.0, 0.0, 0.10]], 1.0)
        0
        >>> tellamir.AMD_stable([[10.0, 30.0, 0.0, 0.0], [10.5, 30.0, 0.0, 0.0]], 1.0)
        2
        >>> tellamir.AMD_stable([[10.0, 3.0, 0.0, 0.9], [30.0, 3.0, 0.0, 0.9]], 1.0)
        1
        >>> tellamir.AMD_stable([[10.0, 3.0, 0.0, 0.1], [12.0, 3.0, 0.0, 0.1]], 1.0)
        3
        """

^sefta\.__prefix__$:
    """Small exact numeric kernels: mean, std, gaussian and boxcar.

    Every operation is rounded by itself in a fixed order: sums run strictly
    from left to right (no pairwise or vectorised partial sums) and nothing is
    contracted into a fused multiply-add, so results do not depend on the
    compiler or the CPU's vector width. ``exp`` and ``sqrt`` are the C
    library's. ``mean`` and ``std`` read a one-dimensional array in place;
    ``gaussian`` and ``boxcar`` take a sequence of numbers and return a new
    list. The module keeps no state.
    """

    from collections.abc import Sequence
    from typing import Any, Protocol, SupportsFloat, SupportsIndex

    import numpy as np
    from typing_extensions import Buffer, TypeAlias

    _Real: TypeAlias = SupportsFloat | SupportsIndex
    """A number: float, int, bool, NumPy scalar, or anything with __float__ or __index__."""

    _RealArray: TypeAlias = np.ndarray[Any, np.dtype[np.bool_ | np.integer[Any] | np.floating[Any]]]
    """A NumPy array of real numbers."""

    class _SupportsDLPack(Protocol):
        """An array that exports itself through DLPack (PyTorch, CuPy, JAX, ...)."""

        def __dlpack__(self) -> object: ...

    _Array: TypeAlias = _RealArray | Buffer | _SupportsDLPack
    """A one-dimensional array: a NumPy (or other DLPack) array or a float64 buffer."""

^sefta\.mean$:
    def mean(a: _Array, /) -> float:
        """Arithmetic mean of a one-dimensional array, summed strictly left to right.

        Computes ``s / n`` where ``s`` starts at +0.0 and adds the elements one
        by one in index order (for a reversed view, the view's order), each
        addition rounded by itself. NumPy's ``mean`` sums pairwise and may
        differ in the last bits.

        Parameters
        ----------
        a : array_like, one-dimensional
            A float64 array read in place: a NumPy array (any strides, views
            included), an ``array.array('d')``, another writable float64
            buffer, or an array offering DLPack. NumPy, CuPy, PyTorch,
            TensorFlow and JAX arrays of another real element type are first
            converted to float64 by their own library. Lists and tuples are
            not arrays and are refused.

        Returns
        -------
        float
            The mean. NaN for an empty array (0/0); NaN and infinities
            propagate as in IEEE arithmetic.

        Raises
        ------
        TypeError
            If ``a`` is not a one-dimensional real array (a list, a 2-D or
            complex array, str, None), is read-only, or lives outside CPU
            memory (copy it to the host first, e.g. ``numpy.asarray(x)``).

        See Also
        --------
        std : population standard deviation, from this mean.

        Examples
        --------
        >>> import numpy as np
        >>> from novaru import sefta
        >>> x = np.arange(10.0)
        >>> sefta.mean(x[::-1])
        4.5
        >>> import array
        >>> sefta.mean(array.array("d", [1.0, 2.0, 4.0]))
        2.3333333333333335
        >>> sefta.mean(np.array([]))
        nan
        """

^sefta\.std$:
    def std(a: _Array, /) -> float:
        """Population standard deviation of a one-dimensional array (divisor n).

        Computes the mean as ``mean`` does, then, in a second pass in index
        order, ``q = q + d*d`` for each deviation ``d = a[i] - mean`` starting
        from +0.0, and returns ``sqrt(q / n)``. There is no one-pass sum of
        squares.

        Parameters
        ----------
        a : array_like, one-dimensional
            As for ``mean``: a float64 array read in place (NumPy arrays of any
            strides, ``array.array('d')``, writable float64 buffers, DLPack
            arrays); arrays of another real type are converted by their own
            library.

        Returns
        -------
        float
            The population standard deviation (``ddof=0``). NaN for an empty
            array; an infinite element gives NaN.

        Raises
        ------
        TypeError
            As for ``mean``.

        See Also
        --------
        mean : the mean that the deviations are taken from.

        Examples
        --------
        >>> import numpy as np
        >>> from novaru import sefta
        >>> sefta.std(np.arange(10.0)[::2])
        2.8284271247461903
        >>> sefta.std(np.array([2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0]))
        2.0
        """

^sefta\.gaussian$:
    def gaussian(values: Sequence[_Real] | _RealArray, centre: _Real, sigma: _Real, /) -> list[float]:
        """Unnormalised Gaussian profile, exp(-z**2/2) with z = (x - centre) / sigma.

        For each value ``x``, in order: ``z = (x - centre) / sigma`` (a true
        division), ``e = z * (-0.5 * z)`` and ``exp(e)`` from the C library.
        No normalisation factor is applied: the peak is exactly 1.0 at
        ``x == centre``.

        Parameters
        ----------
        values : sequence of float
            The points, in any unit: a list, tuple, range, ``array.array`` or
            1-D NumPy array of numbers. It is copied before use.
        centre : float
            Centre of the profile, in the unit of ``values``.
        sigma : float
            Standard deviation (width) of the profile, in the unit of
            ``values``. A negative sigma gives the same values as its absolute
            value.

        Returns
        -------
        list of float
            A new list, one value in [0, 1] per input value. An empty input
            gives an empty list. sigma = 0 gives 0.0 except at the centre,
            where 0/0 gives NaN.

        Raises
        ------
        TypeError
            If ``values`` is not a sequence of numbers (str and bytes are
            refused), a scale or centre is not a number, or an argument is
            passed by keyword.
        MemoryError
            If memory runs out while ``values`` is converted.

        Examples
        --------
        >>> from novaru import sefta
        >>> sefta.gaussian([0.0, 1.0, 2.0], 1.0, 1.0)
        [0.6065306597126334, 1.0, 0.6065306597126334]
        >>> sefta.gaussian([3.0], 1.0, -2.0)
        [0.6065306597126334]
        """

^sefta\.boxcar$:
    def boxcar(values: Sequence[_Real] | _RealArray, centre: _Real, width: _Real, /) -> list[float]:
        """Boxcar profile: 1.0 where abs((x - centre) / width) < 0.5, else 0.0.

        For each value ``x``, in order: ``z = (x - centre) / width``, then 1.0
        if ``abs(z) < 0.5`` and 0.0 otherwise. The box is centred on
        ``centre`` with total width ``abs(width)``; both edges are excluded,
        and a NaN gives 0.0.

        Parameters
        ----------
        values : sequence of float
            The points, in any unit: a list, tuple, range, ``array.array`` or
            1-D NumPy array of numbers. It is copied before use.
        centre : float
            Centre of the box, in the unit of ``values``.
        width : float
            Total width of the box, in the unit of ``values``; its sign does
            not matter.

        Returns
        -------
        list of float
            A new list of exactly 0.0 or 1.0, one per input value. An empty
            input gives an empty list.

        Raises
        ------
        TypeError
            If ``values`` is not a sequence of numbers (str and bytes are
            refused), a scale or centre is not a number, or an argument is
            passed by keyword.
        MemoryError
            If memory runs out while ``values`` is converted.

        Examples
        --------
        >>> from novaru import sefta
        >>> sefta.boxcar([0.0, 0.5, 1.0], 0.5, 1.0)
        [0.0, 1.0, 0.0]
        >>> sefta.boxcar([0.0, 0.2, 0.25, 0.3], 0.0, 0.5)
        [1.0, 1.0, 0.0, 0.0]
        """
