/*
 * copyright.h - the module information record carried by the executable.
 *
 * Five read-only texts in the section .common_module_info, in this order and
 * each on a 32-byte boundary, so that ordinary string tools can say what an
 * installed file is and how it was built without running it.  Each value is
 * framed by "@@MODULE_INFO_<KEY>_BEGIN@@" and "@@MODULE_INFO_<KEY>_END@@".
 * Nothing reads them at run time; they are declared here for tools and tests.
 */
#ifndef VADMEL_COPYRIGHT_H
#define VADMEL_COPYRIGHT_H

#ifdef __cplusplus
extern "C" {
#endif

extern const char __tesqamoduleinfo__copyright[];
extern const char __tesqamoduleinfo__driver[];
extern const char __tesqamoduleinfo__builddata[];
extern const char __tesqamoduleinfo__builddir[];
extern const char __tesqamoduleinfo__summary[];

#ifdef __cplusplus
}
#endif

#endif /* VADMEL_COPYRIGHT_H */
