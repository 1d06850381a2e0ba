// Declarations of the few LAPACK routines the system calls, for Debian's
// reference LAPACK/BLAS (liblapack.so.3, libblas.so.3). No LAPACKE wrapper:
// the Fortran entry points are called directly.
//
// Fortran passes everything by reference and column-major. Every matrix we
// hand over is symmetric (or, for the determinant, only its pivots and
// diagonal are read), so our row-major arrays can be passed as they are.
//
// gfortran (since version 8) appends one hidden length argument of type
// size_t per CHARACTER argument, after all the visible ones; routines with
// character arguments declare it explicitly so the call matches that ABI.
#pragma once

#include <cstddef>

extern "C" {

// LU factorisation with partial pivoting of an M x N matrix in place.
// info 0: success; info > 0: U(info, info) is exactly zero (singular).
void dgetrf_(const int* m, const int* n, double* a, const int* lda, int* ipiv, int* info);

// Inverse from the LU factors of dgetrf_. lwork >= n; info > 0: singular.
void dgetri_(const int* n, double* a, const int* lda, const int* ipiv, double* work, const int* lwork,
             int* info);

// Cholesky factorisation of a symmetric positive-definite matrix in place;
// uplo "L" or "U" selects the triangle. info > 0: the leading minor of that
// order is not positive definite.
void dpotrf_(const char* uplo, const int* n, double* a, const int* lda, int* info, size_t uplo_len);

}  // extern "C"
