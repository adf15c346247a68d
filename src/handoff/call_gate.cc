// The kernel call gate's code and its descriptor table, assembled here so that both builds carry the same
// bytes. The host build links them and never runs them.
#include "handoff/call_gate.h"

// Layout: 64-bit code from 0, 32-bit code after the far jump, padding, then the descriptor-table pointer at
// 94, the far pointer at 104 and the table at 110. The assembler refuses code that runs into the data.
__asm__(R"(
    .text
    .p2align 4
    .globl kKernelCallGateCode
kKernelCallGateCode:
    .code64
    cli
    movl    %ecx, %esi                          # boot-arguments address
    movl    %edx, %edi                          # kernel entry
    leaq    KernelCallGateCompat(%rip), %rax    # the copy runs wherever it was put: patch the far pointer
    movl    %eax, KernelCallGateFarPointer(%rip)
    leaq    KernelCallGateTable(%rip), %rax     # and the table's base
    movq    %rax, KernelCallGateTablePointer+2(%rip)
    lgdt    KernelCallGateTablePointer(%rip)
    movl    $0x10, %eax
    movl    %eax, %ds
    movl    %eax, %es
    movl    %eax, %fs
    movl    %eax, %gs
    ljmpl   *KernelCallGateFarPointer(%rip)     # m16:32, into selector 0x08: compatibility mode
    .code32
KernelCallGateCompat:
    movl    %cr0, %eax
    andl    $0x7FFFFFFF, %eax                   # paging off; the processor clears EFER.LMA
    movl    %eax, %cr0
    movl    $0xC0000080, %ecx
    rdmsr
    andl    $0xFFFFFEFF, %eax                   # EFER.LME off: plain 32-bit protected mode
    wrmsr
    movl    %esi, %eax
    jmpl    *%edi
KernelCallGateHalt:
    hlt
    .byte   0xEB, 0xFD                          # jmp back to the hlt, encoded by hand so the size is fixed
    .code64
    .skip   94 - (. - kKernelCallGateCode), 0xCC    # a negative count (code too long) fails to assemble
KernelCallGateTablePointer:
    .word   0x18
    .quad   0
KernelCallGateFarPointer:
    .long   0
    .word   0x08
KernelCallGateTable:
    .quad   0
    .quad   0x00CF9E000000FFFF                  # flat 4 GiB 32-bit code
    .quad   0x00CF92000000FFFF                  # flat 4 GiB 32-bit data
KernelCallGateEnd:
    .skip   134 - (KernelCallGateEnd - kKernelCallGateCode)
)");
